#pragma once
// The records of several history files as one stream, file after file. At
// most one file is open at a time; a file ends at its first record that
// cannot be read: silently at its normal end, with a Warn (the file, the
// records read from it, the decoder's error) after damage or truncation;
// at Debug when the file is the compressed stream of a file being written
// ("….xz_"), which always ends cut (cut_while_written).

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reader/record_reader.h"
#include "record/record.h"

namespace tidemark::reader {

class ManyRecordReader {
 public:
  /// With `whole_window`, a recorder's work file ("….msgpack_") is read
  /// as plain MessagePack up to its last complete record (encoding_of), and
  /// one that is gone when the stream reaches it (the recorder finished it
  /// meanwhile) is skipped with a Warn line. Log lines go to `log_target`.
  ManyRecordReader(std::vector<std::string> files, bool whole_window, const char* log_target);

  /// The next record, or nothing when every file is used up. A file that
  /// cannot be opened when the stream reaches it is fatal.
  std::optional<Record> next();

  /// Files not opened yet.
  size_t files_left() const { return files_.size(); }

 private:
  std::deque<std::string> files_;
  std::unique_ptr<RecordReader> current_;
  bool whole_window_ = false;
  const char* log_target_;
  std::string current_path_;
  uint64_t current_records_ = 0;  // read from current_ so far
};

}  // namespace tidemark::reader
