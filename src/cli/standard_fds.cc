#include "standard_fds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tidemark::cli {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

}  // namespace

void ensure_standard_fds(ClosedStdout stdout_mode) noexcept {
  const int stdout_flags = stdout_mode == ClosedStdout::kFail ? O_RDONLY : O_WRONLY;
  const int flags[3] = {O_RDONLY, stdout_flags, O_WRONLY};
  for (int fd = 0; fd < 3; ++fd) {
    if (is_open(fd)) continue;
    // The lowest free number is taken, and every lower one is open already.
    const int opened = ::open("/dev/null", flags[fd]);
    if (opened != fd) ::_exit(101);
  }
}

}  // namespace tidemark::cli
