#include "output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "logging/panic.h"

namespace tidemark {

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) TM_PANIC("failed to create {}: {}", path_, std::strerror(errno));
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
