/*
 * Adapts an owned descriptor to ByteSource: read() passes each request to read_retrying, counts
 * the bytes and turns a failure into an exception.
 */
#include "history/file_source.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include "fileio/fileio.h"

namespace tidemark {

FileSource::FileSource(UniqueFd fd, std::string what_failed)
    : fd_(std::move(fd)), what_failed_(std::move(what_failed)) {}

FileSource::~FileSource() = default;

size_t FileSource::read(char* buf, size_t size) {
  const ssize_t n = read_retrying(fd_.get(), buf, size);
  // Must come before the casts: -1 made unsigned would wreck the count.
  if (n < 0) throw std::system_error(errno, std::generic_category(), what_failed_);
  bytes_read_ += static_cast<uint64_t>(n);
  return static_cast<size_t>(n);
}

}  // namespace tidemark
