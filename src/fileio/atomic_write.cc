/*
 * Creates a uniquely named temporary file next to the target, fills it, optionally syncs it,
 * closes it and renames it into place. The order matters: the rename comes last, so an earlier
 * failure leaves the target untouched.
 */
#include "fileio/atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "fileio/fileio.h"
#include "fileio/unique_fd.h"

namespace tidemark {
namespace {

// The error number comes in by value, so the unlink cannot change the error that is reported. An
// empty `tmp` means there is no file to remove.
std::string fail(const std::string& what, int err, const std::string& tmp) {
  if (!tmp.empty()) ::unlink(tmp.c_str());
  return what + ": " + std::strerror(err);
}

// `path` and six random letters or digits.
std::string temporary_name(const std::string& path) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  // The bounds are inclusive and sizeof counts the final NUL: 63 - 2 = 61, the index of the last
  // of 62 characters.
  std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
  std::string name = path + ".";
  for (int i = 0; i < 6; ++i) name += kChars[pick(random)];
  return name;
}

// A new file of a name nobody has, or -1 with errno set.
UniqueFd create_temporary(const std::string& path, std::string& tmp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = temporary_name(path);
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    // Only a name already taken is worth another try; other errors would come back for each name.
    if (fd || errno != EEXIST) return fd;
  }
  return UniqueFd();
}

}  // namespace

Failure try_write_file_atomically(const std::string& path, std::string_view data, AtomicSync sync) {
  std::string tmp;
  UniqueFd fd = create_temporary(path, tmp);
  if (!fd) return fail("cannot create a temporary file beside " + path, errno, {});
  int err = write_all(fd.get(), data);
  if (err == 0 && sync == AtomicSync::kSync && ::fsync(fd.get()) != 0) err = errno;
  // The file is closed even after a failed write, and the first error is the one kept.
  if (const int close_err = fd.close(); err == 0) err = close_err;
  if (err != 0) return fail("cannot write " + tmp, err, tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail("cannot rename " + tmp + " to " + path, errno, tmp);
  }
  return std::nullopt;
}

}  // namespace tidemark
