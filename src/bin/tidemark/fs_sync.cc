#include "fs_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "logging/panic.h"

namespace tidemark {
namespace {

/// Empty, or what failed.
std::string try_sync_path(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fmt::format("failed to open {} for syncing: {}", path, std::strerror(errno));
  std::string error;
  if (::fsync(fd) != 0) error = fmt::format("failed to sync {}: {}", path, std::strerror(errno));
  ::close(fd);
  return error;
}

void sync_path(const std::string& path, int flags) {
  if (const std::string error = try_sync_path(path, flags); !error.empty()) TM_PANIC("{}", error);
}

}  // namespace

void sync_file(const std::string& path) { sync_path(path, 0); }

void sync_dir(const std::string& dir) { sync_path(dir, O_DIRECTORY); }

std::string try_sync_dir(const std::string& dir) { return try_sync_path(dir, O_DIRECTORY); }

std::string dir_of(const std::string& path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

int rename_durably(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  sync_dir(dir_of(to));
  return 0;
}

}  // namespace tidemark
