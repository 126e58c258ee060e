/*
 * Loops over read, write and fdatasync that hide interrupted and partial calls from the caller,
 * beside two small calls on names.
 */
#include "fileio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tidemark {

ssize_t read_retrying(int fd, char* buf, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Appends to `out` without clearing it; after an error the bytes read so far stay there.
int read_to_end(int fd, std::string& out) {
  char buf[8192];
  for (;;) {
    const ssize_t n = read_retrying(fd, buf, sizeof buf);
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

int write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may take fewer bytes than asked: if 3 of 10 went out, the next round offers the other
    // 7.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int remove_name(const std::string& path) noexcept { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int sync_data(int fd) noexcept {
  for (;;) {
    if (::fdatasync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool path_exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace tidemark
