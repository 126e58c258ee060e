/*
 * Reads a descriptor, which the object owns and closes, through a fixed buffer that read() drains
 * before it asks the kernel for more.
 */
#include "buffered_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tidemark::scan {

BufferedFile::BufferedFile(int fd) : fd_(fd), buf_(new char[kBufferSize]) {}

BufferedFile::~BufferedFile() { ::close(fd_); }

int BufferedFile::open_fd(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) error = std::strerror(errno);
  return fd;
}

namespace {

size_t read_some(int fd, char* out, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, out, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "read failed");
  }
}

}  // namespace

size_t BufferedFile::read(char* out, size_t size) {
  if (pos_ == len_) {
    // With the buffer drained, a large request goes straight into the caller's memory and saves a
    // copy.
    if (size >= kBufferSize) return read_some(fd_, out, size);
    pos_ = 0;
    len_ = read_some(fd_, buf_.get(), kBufferSize);
  }
  // May return less than asked: with 10 bytes buffered, a request for 100 gets 10.
  const size_t n = std::min(size, len_ - pos_);
  std::memcpy(out, buf_.get() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace tidemark::scan
