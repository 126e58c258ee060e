#include "recorder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "logging/log.h"
#include "logging/panic.h"

namespace tidemark {
namespace {

constexpr const char* kTarget = "tidemark";

/// The process id written in the lock file, if it holds one.
std::optional<pid_t> read_holder(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(buf, buf + n, pid);
  if (ec != std::errc() || end == buf || pid <= 0) return std::nullopt;
  return pid;
}

/// True when `path` still names the file open at `fd`.
bool still_named(int fd, const std::string& path) {
  struct stat open_st {}, named_st {};
  if (::fstat(fd, &open_st) != 0) TM_PANIC("failed to stat {}: {}", path, std::strerror(errno));
  return ::stat(path.c_str(), &named_st) == 0 && named_st.st_dev == open_st.st_dev &&
         named_st.st_ino == open_st.st_ino;
}

/// The process id only tells a second recorder who holds the lock: when it
/// cannot be written (a full disk), the lock holds all the same.
void write_pid(int fd, const std::string& path) {
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    LOG_WARN(kTarget, "failed to write the process id into lock file {}: {}", path,
             std::strerror(errno));
  }
}

}  // namespace

RecorderLock::Result RecorderLock::try_lock(const std::string& path, bool create_dir) {
  if (create_dir) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::error_code ec;
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) TM_PANIC("failed to create {}: {}", parent.string(), ec.message());
  }
  // A holder that releases cleanly removes the file: a lock taken on a file
  // that no longer has the name is worth nothing, so open the name again.
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) TM_PANIC("failed to open lock file {}: {}", path, std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err == EWOULDBLOCK) {
        const std::optional<pid_t> holder = read_holder(fd);
        ::close(fd);
        return {nullptr, holder};
      }
      ::close(fd);
      TM_PANIC("failed to lock {}: {}", path, std::strerror(err));
    }
    if (!still_named(fd, path)) {
      ::close(fd);
      continue;
    }
    write_pid(fd, path);
    return {std::unique_ptr<RecorderLock>(new RecorderLock(path, fd)), std::nullopt};
  }
}

RecorderLock::~RecorderLock() {
  ::unlink(path_.c_str());
  ::close(fd_);
}

std::unique_ptr<RecorderLock> lock_output(const std::string& dir,
                                          const std::optional<std::string>& fixed_base) {
  const std::string what = fixed_base ? *fixed_base : dir;
  RecorderLock::Result r = RecorderLock::try_lock(what + ".lock", !fixed_base);
  if (r.lock) {
    LOG_DEBUG(kTarget, "locked {}", r.lock->path());
    return std::move(r.lock);
  }
  const std::string who =
      r.holder ? "another recorder (process " + std::to_string(*r.holder) + ")" : "another recorder";
  LOG_ERROR(kTarget, "{} holds {} {} (lock file {}.lock), ending", who,
            fixed_base ? "the output file" : "the history directory", what, what);
  return nullptr;
}

}  // namespace tidemark
