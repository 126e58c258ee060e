#include "recorder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "fileio/fileio.h"
#include "fileio/unique_fd.h"
#include "fs_sync.h"
#include "logging/log.h"
#include "logging/panic.h"

namespace tidemark {
namespace {

constexpr const char* kTarget = "tidemark";

/// The holder of the lock on the directory open at `dir_fd`, if the system
/// shows it.
std::optional<pid_t> read_holder(int dir_fd) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return std::nullopt;
  const UniqueFd fd(::open("/proc/locks", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  read_to_end(fd.get(), text);
  return flock_holder(text, st.st_dev, st.st_ino);
}

}  // namespace

std::optional<pid_t> flock_holder(std::string_view proc_locks, dev_t dev, ino_t ino) {
  // A line: "N: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE START END", the
  // device numbers in hexadecimal; "N: -> FLOCK ..." for a waiter.
  const std::string file = fmt::format(" {:02x}:{:02x}:{} ", major(dev), minor(dev), ino);
  while (!proc_locks.empty()) {
    const size_t lf = proc_locks.find('\n');
    std::string_view line = proc_locks.substr(0, lf);
    proc_locks.remove_prefix(lf == std::string_view::npos ? proc_locks.size() : lf + 1);
    const size_t at = line.find(file);
    if (at == std::string_view::npos || line.find(" FLOCK ") == std::string_view::npos ||
        line.find(" -> ") != std::string_view::npos) {
      continue;
    }
    const std::string_view before = line.substr(0, at);
    const std::string_view pid_text = before.substr(before.rfind(' ') + 1);
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (ec == std::errc() && end == pid_text.data() + pid_text.size() && pid > 0) return pid;
  }
  return std::nullopt;
}

RecorderLock::Result RecorderLock::try_lock(const std::string& dir, bool create_dir) {
  std::error_code ec;
  if (create_dir && !std::filesystem::is_directory(dir, ec)) {
    LOG_DEBUG(kTarget, "creating {}", dir);
    std::filesystem::create_directories(dir, ec);
    if (ec) TM_PANIC("failed to create {}: {}", dir, ec.message());
  }
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) TM_PANIC("failed to open directory {}: {}", dir, std::strerror(errno));
  if (::flock(dir_fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) return {nullptr, read_holder(dir_fd.get())};
    TM_PANIC("failed to lock {}: {}", dir, std::strerror(err));
  }
  return {std::unique_ptr<RecorderLock>(new RecorderLock(dir, std::move(dir_fd))), std::nullopt};
}

RecorderLock::~RecorderLock() = default;

std::unique_ptr<RecorderLock> lock_output(const std::string& dir,
                                          const std::optional<std::string>& fixed_base) {
  const std::string locked = fixed_base ? dir_of(*fixed_base) : dir;
  RecorderLock::Result r = RecorderLock::try_lock(locked, !fixed_base);
  if (r.lock) {
    LOG_DEBUG(kTarget, "locked {}", r.lock->dir());
    return std::move(r.lock);
  }
  const std::string who =
      r.holder ? "another recorder (process " + std::to_string(*r.holder) + ")" : "another recorder";
  if (fixed_base) {
    LOG_ERROR(kTarget, "{} holds the directory {} that the output file {} is written into, ending",
              who, locked, *fixed_base);
  } else {
    LOG_ERROR(kTarget, "{} holds the history directory {}, ending", who, locked);
  }
  return nullptr;
}

}  // namespace tidemark
