#include "atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

}  // namespace tidemark::trend
