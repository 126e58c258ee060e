/*
 * Reads a file sequentially through one descriptor, held from constructor to destructor, and
 * counts the bytes handed out.
 */
#include "file_source.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "logging/panic.h"

namespace tidemark {

FileSource::FileSource(std::string path) : path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) TM_PANIC("failed to open {}: {}", path_, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) TM_PANIC("failed to stat {}: {}", path_, std::strerror(errno));
  // Taken once: if the file grows later, bytes_read_ can exceed this.
  size_ = static_cast<uint64_t>(st.st_size);
}

FileSource::~FileSource() { ::close(fd_); }

size_t FileSource::read(char* buf, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) {
      bytes_read_ += static_cast<uint64_t>(n);
      return static_cast<size_t>(n);
    }
    // A signal that interrupts the read before any data arrives is no failure, so the loop tries
    // again.
    if (errno != EINTR) {
      throw std::runtime_error(fmt::format("failed to read {}: {}", path_, std::strerror(errno)));
    }
  }
}

}  // namespace tidemark
