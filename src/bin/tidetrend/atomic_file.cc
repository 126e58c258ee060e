#include "atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "fileio/fileio.h"

namespace tidemark::trend {
namespace {

std::string fail(const std::string& what, int err, const std::string& tmp) {
  if (!tmp.empty()) ::unlink(tmp.c_str());
  return what + ": " + std::strerror(err);
}

}  // namespace

std::string write_file_atomically(const std::string& path, std::string_view data) {
  std::string pattern = path + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail("cannot create a temporary file beside " + path, errno, {});
  const std::string tmp(name.data());
  // mkostemp makes the file 0600; a page is meant to be shared like any other file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  int err = 0;
  if (::fchmod(fd, 0666 & ~mask) != 0) err = errno;
  if (err == 0) err = write_all(fd, data);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return fail("cannot write " + tmp, err, tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("cannot rename " + tmp + " to " + path, errno, tmp);
  return {};
}

namespace {

/// Writes `data` into the device or FIFO `path` as it is: no temporary file,
/// nothing created or truncated.
std::string write_directly(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return "cannot open it: " + std::string(std::strerror(errno));
  int err = write_all(fd, data);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return "cannot write it: " + std::string(std::strerror(err));
  return {};
}

/// The file a symbolic link `path` leads to, through every link on the way.
std::string link_target(const std::string& path) {
  const std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  return real ? std::string(real.get()) : path;
}

}  // namespace

std::string write_output(const std::string& path, std::string_view data) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return write_file_atomically(path, data);  // a dangling link is replaced
    return "cannot look at it: " + std::string(std::strerror(errno));
  }
  if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) return write_directly(path, data);
  if (S_ISDIR(st.st_mode)) return "it is a directory; give the name of the page to write";
  if (!S_ISREG(st.st_mode)) return "it is neither a regular file, a character device nor a FIFO";
  struct stat link;
  const bool through_link = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  return write_file_atomically(through_link ? link_target(path) : path, data);
}

}  // namespace tidemark::trend
