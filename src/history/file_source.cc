#include "history/file_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "fileio/fileio.h"

namespace tidemark {

int FileSource::open_fd(const std::string& path, std::string& error, Links links) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (links == Links::kNoFollow ? O_NOFOLLOW : 0));
  if (fd < 0) error = std::strerror(errno);
  return fd;
}

FileSource::FileSource(int fd, std::string what_failed)
    : fd_(fd), what_failed_(std::move(what_failed)) {}

FileSource::~FileSource() { ::close(fd_); }

size_t FileSource::read(char* buf, size_t size) {
  const ssize_t n = read_retrying(fd_, buf, size);
  if (n < 0) throw std::system_error(errno, std::generic_category(), what_failed_);
  bytes_read_ += static_cast<uint64_t>(n);
  return static_cast<size_t>(n);
}

}  // namespace tidemark
