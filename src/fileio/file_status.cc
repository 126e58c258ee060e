/*
 * Thin wrappers over the system calls that open, inspect and read files. Results come back as an
 * owned descriptor, an optional or an error number, and errno is left as the failed call set it
 * where the return value does not carry it.
 */
#include "fileio/file_status.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace tidemark {

UniqueFd open_file(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    // Only an interrupted open is repeated; any other failure gives an empty UniqueFd.
    if (fd >= 0 || errno != EINTR) return UniqueFd(fd);
  }
}

std::optional<struct stat> file_status(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::optional<struct stat> link_status(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::optional<struct stat> file_status(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return st;
}

std::optional<std::string> real_path(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, so it must be released with free
  // and not delete.
  const std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

int touch_file(int fd) noexcept { return ::futimens(fd, nullptr) == 0 ? 0 : errno; }

int check_access(const std::string& path, int mode) noexcept { return ::access(path.c_str(), mode) == 0 ? 0 : errno; }

std::optional<uint64_t> free_space(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return std::nullopt;
  // f_bavail counts units of f_frsize bytes: 1000 units of 4096 are 4096000 bytes. The cast comes
  // first so that the product is computed in 64 bits.
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

ssize_t read_at(int fd, char* buf, size_t size, uint64_t offset) {
  for (;;) {
    // pread leaves the descriptor's own file position alone.
    const ssize_t n = ::pread(fd, buf, size, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace tidemark
