/*
 * Wraps syncing, renaming, creating and removing so that each failure comes back as one line with
 * the path and the system's error text. A durable rename is two steps, the rename itself and then
 * a sync of the target's directory, and its result tells which of them failed.
 */
#include "fileio/durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "fileio/file_status.h"
#include "fileio/fileio.h"
#include "fileio/unique_fd.h"

namespace tidemark {
namespace {

// fsync works on a descriptor opened read-only, so one helper serves files and directories;
// O_DIRECTORY makes the open fail when the name is not a directory.
Failure try_sync_path(const std::string& path, int flags) {
  const UniqueFd fd(::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC));
  if (!fd) return fmt::format("failed to open {} for syncing: {}", path, std::strerror(errno));
  if (::fsync(fd.get()) != 0) return fmt::format("failed to sync {}: {}", path, std::strerror(errno));
  return std::nullopt;
}

}  // namespace

Failure try_sync_file(const std::string& path) { return try_sync_path(path, 0); }

Failure try_sync_dir(const std::string& dir) { return try_sync_path(dir, O_DIRECTORY); }

std::string dir_of(const std::string& path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare name has an empty parent path, which could not be opened for syncing.
  return dir.empty() ? "." : dir;
}

std::optional<RenameFailure> try_rename_durably(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    std::string reason = std::strerror(errno);
    std::string text = fmt::format("failed to rename {} to {}: {}", from, to, reason);
    return RenameFailure{false, std::move(reason), std::move(text)};
  }
  if (Failure failure = try_sync_dir(dir_of(to))) {
    // `renamed` is true here: the file already has its new name, so a caller must not expect to
    // find `from` any more.
    return RenameFailure{true, {}, std::move(*failure)};
  }
  return std::nullopt;
}

Failure try_create_dirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) return std::nullopt;
  return fmt::format("failed to create {}: {}", dir, ec.message());
}

Failure try_create_private_dirs(const std::string& dir) {
  // Each missing directory from the top down, so that none is made with a wider mode.
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    // For "/a/b" the parts are "/a" and "/a/b": the search starts at index 1 and so skips the
    // root. At the last part `end` is npos and substr gives the whole path.
    const std::string part = dir.substr(0, end);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return fmt::format("failed to create {}: {}", part, std::strerror(errno));
    }
    if (end == std::string::npos) break;
  }
  // mkdir also says EEXIST when a plain file holds the name, so the end result has to be checked
  // to be a directory.
  const std::optional<struct stat> st = file_status(dir);
  if (!st || !S_ISDIR(st->st_mode)) return fmt::format("failed to create {}: {}", dir, std::strerror(ENOTDIR));
  return std::nullopt;
}

Failure try_remove_file(const std::string& path) {
  const int err = remove_name(path);
  if (err == 0) return std::nullopt;
  return fmt::format("failed to remove {}: {}", path, std::strerror(err));
}

}  // namespace tidemark
