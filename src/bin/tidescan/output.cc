/*
 * Sends text to a descriptor; RecordPrinter builds each line in line_ and passes it to print_text.
 */
#include "output.h"

#include <cerrno>
#include <cstring>

#include "fileio/fileio.h"
#include "logging/panic.h"
#include "record/codec.h"

namespace tidemark::scan {

bool print_text(std::string_view text, int fd) {
  if (const int err = write_all(fd, text)) {
    // EPIPE arrives as an error because main ignores SIGPIPE, which would otherwise end the
    // process.
    if (err == EPIPE) return false;
    TM_PANIC("failed printing to stdout: {}", std::strerror(err));
  }
  return true;
}

bool RecordPrinter::print(const Record& r) {
  line_.clear();
  encode_json(r, line_);
  line_.push_back('\n');
  return print_text(line_, fd_);
}

}  // namespace tidemark::scan
