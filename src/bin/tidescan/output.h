#pragma once
// The reader's output: one compact JSON line per record on standard output,
// each line handed to the system whole before the next record is read.

#include <string>
#include <string_view>

#include "record/record.h"

namespace tidemark::scan {

/// Writes `text` whole to `fd` (standard output); false when it is a pipe
/// whose reader has gone. Any other failed write is fatal: "failed printing
/// to stdout: <system error text>". Every printer of the reader writes so.
bool print_text(std::string_view text, int fd = 1);

class RecordPrinter {
 public:
  explicit RecordPrinter(int fd = 1) : fd_(fd) {}

  /// Writes encode_json(r) and a line feed; false when standard output is
  /// a pipe whose reader has gone (`tidescan | head -1`): nothing more can
  /// be printed, and the run ends quietly. Any other failed write is fatal:
  /// "failed printing to stdout: <system error text>".
  bool print(const Record& r);

 private:
  int fd_;
  std::string line_;  // reused from record to record
};

}  // namespace tidemark::scan
