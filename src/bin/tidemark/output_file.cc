#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "logging/panic.h"

namespace tidemark {

OutputFile::OutputFile(std::string path, OpenMode mode) : path_(std::move(path)) {
  const int how = mode == OpenMode::kNew ? O_EXCL : O_TRUNC;
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | how, 0666);
  if (fd_ < 0) {
    const int err = errno;
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      TM_PANIC("refusing to write {}: it is a symbolic link, and nothing is written through one",
               path_);
    }
    TM_PANIC("failed to create {}: {}", path_, std::strerror(err));
  }
  // O_NONBLOCK only kept the open from waiting for the reader of a FIFO.
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    TM_PANIC("failed to set up {}: {}", path_, std::strerror(errno));
  }
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

void OutputFile::write(std::string_view bytes) {
  TM_ASSERT(fd_ >= 0);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      TM_PANIC("failed to write {}: {}", path_, std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void OutputFile::sync() {
  TM_ASSERT(fd_ >= 0);
  if (::fdatasync(fd_) != 0) TM_PANIC("failed to sync {}: {}", path_, std::strerror(errno));
}

void OutputFile::close() {
  TM_ASSERT(fd_ >= 0);
  // The descriptor is gone after close(2) even when it reports an error.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
    TM_PANIC("failed to close {}: {}", path_, std::strerror(errno));
  }
}

}  // namespace tidemark
