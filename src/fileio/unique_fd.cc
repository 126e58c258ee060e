#include "fileio/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace tidemark {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() noexcept {
  const int fd = release();
  if (fd < 0) return 0;
  // On Linux the descriptor is released even when close(2) fails (EINTR
  // included), so it is never retried.
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace tidemark
