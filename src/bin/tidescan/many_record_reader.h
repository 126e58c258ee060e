#pragma once
// The records of several history files as one stream, file after file. At
// most one file is open at a time; a file ends silently at its first record
// that cannot be read (its normal end, damage, truncation).

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "record/record.h"
#include "record_reader.h"

namespace tidemark::scan {

class ManyRecordReader {
 public:
  /// With `read_work_files`, a recorder's work file ("….msgpack_") is read
  /// as plain MessagePack up to its last complete record, and one that is
  /// gone when the stream reaches it (the recorder finished it meanwhile) is
  /// skipped with a Warn line.
  explicit ManyRecordReader(std::vector<std::string> files, bool read_work_files = false);

  /// The next record, or nothing when every file is used up. A file that
  /// cannot be opened when the stream reaches it is fatal.
  std::optional<Record> next();

  /// Files not opened yet.
  size_t files_left() const { return files_.size(); }

 private:
  std::deque<std::string> files_;
  std::unique_ptr<RecordReader> current_;
  bool read_work_files_ = false;
};

}  // namespace tidemark::scan
