#pragma once
// The records of several history files as one stream, file after file. At
// most one file is open at a time; a file ends at its first record that
// cannot be read: silently at its normal end, with a Warn (the file, the
// records read from it, the decoder's error) after damage or truncation.

#include <cstdint>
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
  explicit ManyRecordReader(std::vector<std::string> files);

  /// The next record, or nothing when every file is used up. A file that
  /// cannot be opened when the stream reaches it is fatal.
  std::optional<Record> next();

  /// Files not opened yet.
  size_t files_left() const { return files_.size(); }

 private:
  std::deque<std::string> files_;
  std::unique_ptr<RecordReader> current_;
  std::string current_path_;
  uint64_t current_records_ = 0;  // read from current_ so far
};

}  // namespace tidemark::scan
