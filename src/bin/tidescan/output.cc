#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logging/panic.h"
#include "record/codec.h"

namespace tidemark::scan {

int write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

void RecordPrinter::print(const Record& r) {
  line_.clear();
  encode_json(r, line_);
  line_.push_back('\n');
  if (const int err = write_all(fd_, line_)) {
    TM_PANIC("failed printing to stdout: {}", std::strerror(err));
  }
}

}  // namespace tidemark::scan
