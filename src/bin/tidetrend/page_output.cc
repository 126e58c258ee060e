#include "page_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fileio/atomic_write.h"
#include "fileio/file_status.h"
#include "fileio/fileio.h"
#include "fileio/unique_fd.h"

namespace tidemark::trend {
namespace {

std::string system_error(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

/// Writes `data` into the device or FIFO `path` as it is: no temporary file,
/// nothing created or truncated.
Failure try_write_directly(const std::string& path, std::string_view data) {
  UniqueFd fd = open_file(path, O_WRONLY | O_NOCTTY);
  if (!fd) return system_error("cannot open it", errno);
  int err = write_all(fd.get(), data);
  if (const int close_err = fd.close(); err == 0) err = close_err;
  if (err != 0) return system_error("cannot write it", err);
  return std::nullopt;
}

/// The file a symbolic link `path` leads to, through every link on the way.
std::string link_target(const std::string& path) { return real_path(path).value_or(path); }

/// The directory a new file `path` would be made in.
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

/// Nothing when a file can be made in the directory of `path`, else why not.
Failure try_check_parent(const std::string& path) {
  const std::string dir = parent_of(path);
  const auto st = file_status(dir);
  if (!st) {
    return errno == ENOENT ? "its directory " + dir + " does not exist"
                           : system_error(("cannot look at its directory " + dir).c_str(), errno);
  }
  if (!S_ISDIR(st->st_mode)) return dir + " is not a directory";
  if (const int err = check_access(dir, W_OK | X_OK)) {
    return system_error(("cannot write into its directory " + dir).c_str(), err);
  }
  return std::nullopt;
}

/// Where the page for `path` goes: a file replaced atomically (`path`, or
/// the file a symbolic link leads to), or a device or FIFO written directly
/// (`direct`); or why it can go nowhere (`error`).
struct Target {
  std::string path;
  bool direct = false;
  Failure error;
};

Target target_of(const std::string& path) {
  const auto st = file_status(path);
  if (!st) {
    if (errno == ENOENT) return {path, false, std::nullopt};  // a dangling link is replaced
    return {path, false, system_error("cannot look at it", errno)};
  }
  if (S_ISCHR(st->st_mode) || S_ISFIFO(st->st_mode)) return {path, true, std::nullopt};
  if (S_ISDIR(st->st_mode)) return {path, false, "it is a directory; give the name of the page to write"};
  if (!S_ISREG(st->st_mode)) return {path, false, "it is neither a regular file, a character device nor a FIFO"};
  const auto link = link_status(path);
  const bool through_link = link && S_ISLNK(link->st_mode);
  return {through_link ? link_target(path) : path, false, std::nullopt};
}

}  // namespace

Failure try_check_output(const std::string& path) {
  const Target t = target_of(path);
  if (t.error || t.direct) return t.error;
  return try_check_parent(t.path);
}

Failure try_write_output(const std::string& path, std::string_view data) {
  const Target t = target_of(path);
  if (t.error) return t.error;
  return t.direct ? try_write_directly(t.path, data) : try_write_file_atomically(t.path, data);
}

}  // namespace tidemark::trend
