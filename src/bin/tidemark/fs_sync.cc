#include "fs_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "logging/panic.h"

namespace tidemark {
namespace {

void sync_path(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
  if (fd < 0) TM_PANIC("failed to open {} for syncing: {}", path, std::strerror(errno));
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    TM_PANIC("failed to sync {}: {}", path, std::strerror(err));
  }
  ::close(fd);
}

}  // namespace

void sync_file(const std::string& path) { sync_path(path, 0); }

void sync_dir(const std::string& dir) { sync_path(dir, O_DIRECTORY); }

int rename_durably(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  const std::string dir = std::filesystem::path(to).parent_path().string();
  sync_dir(dir.empty() ? "." : dir);
  return 0;
}

}  // namespace tidemark
