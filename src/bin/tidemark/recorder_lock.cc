/*
 * Takes an exclusive flock on a file inside the output directory and, when refused, finds out who
 * has it. lock_output() chooses the directory and words the refusal; acquire() does the locking.
 * The order in acquire() matters: it locks first, then checks that the name still leads to the
 * locked file, then looks for a holder of a removed lock file. The resulting RecorderLock owns the
 * descriptor, and the lock lasts as long as that stays open.
 */
#include "recorder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "fileio/durable.h"
#include "fileio/file_status.h"
#include "fileio/fileio.h"
#include "fileio/list_dir.h"
#include "fileio/unique_fd.h"
#include "fs_sync.h"
#include "history/history_format.h"
#include "history/lock_holder.h"
#include "logging/log.h"
#include "logging/panic.h"

namespace tidemark {
namespace {

constexpr const char* kTarget = "tidemark";
constexpr int kOpenAttempts = 5;

// Inode numbers repeat across file systems, so the device must match too.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

/// A process other than this one that holds open a lock file of the
/// directory `dir_st` that has been removed from it; so that a removed lock
/// file lets no second recorder in.
std::optional<pid_t> holder_of_removed(const struct stat& dir_st) {
  // Built by appending: gcc 12 misreads `"/" + std::string(...)` as an overlapping copy (-Wrestrict).
  std::string suffix = "/";
  // Linux appends " (deleted)" to the /proc link of an open file whose name was removed, so the
  // target ends in exactly this suffix.
  suffix.append(kRecorderLockName).append(" (deleted)");
  for (const pid_t pid : flock_holders(read_proc_locks())) {
    // acquire() calls this with its own lock already taken, so this process can be in the list.
    if (pid == ::getpid()) continue;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<std::string> names;
    // A process that has ended meanwhile, or whose descriptors may not be listed, is passed over.
    if (try_list_dir(fds, names)) continue;
    for (const auto& name : names) {
      char target[4096];
      // readlink() does not end the text with a null; the length n is what bounds it.
      const ssize_t n = ::readlink((fds + "/" + name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string path(target, static_cast<size_t>(n));
      if (!path.ends_with(suffix)) continue;
      const std::string dir = path.substr(0, path.size() - suffix.size());
      // A lock file directly under the root leaves an empty dir, which stands for "/". Directories
      // are compared by inode, as one can be reached by several paths.
      const auto st = file_status(dir.empty() ? "/" : dir);
      if (st && same_file(*st, dir_st)) return pid;
    }
  }
  return std::nullopt;
}

/// Opens the lock file in the directory open at `dir_fd`: the recorder's
/// own regular file, mode 0600. Fatal when it cannot be, or is another's.
UniqueFd open_lock_file(const std::string& dir, int dir_fd) {
  const std::string path = dir + "/" + std::string(kRecorderLockName);
  // Opened relative to dir_fd, so a directory renamed or replaced at that path meanwhile does not
  // lead to a different lock file.
  UniqueFd fd(::openat(dir_fd, std::string(kRecorderLockName).c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd) {
    if (errno == ELOOP) TM_PANIC("refusing the lock file {}: it is a symbolic link", path);
    TM_PANIC("failed to open the lock file {}: {}", path, std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) TM_PANIC("failed to look at the lock file {}: {}", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) TM_PANIC("refusing the lock file {}: it is not a regular file", path);
  if (st.st_uid != ::geteuid()) {
    TM_PANIC("refusing the lock file {}: it belongs to user {}, not to the recorder's user {}; remove it", path,
             st.st_uid, ::geteuid());
  }
  // The mode given to openat() applies only to a file it creates, and the umask can narrow it. An
  // existing file with 0644, for example, is brought to 0600 here; the mask includes the set-id
  // and sticky bits.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
    TM_PANIC("failed to make the lock file {} the recorder's only: {}", path, std::strerror(errno));
  }
  return fd;
}

}  // namespace

RecorderLock::Result RecorderLock::acquire(const std::string& dir, bool create_dir) {
  if (create_dir) {
    const auto existing = file_status(dir);
    if (!existing || !S_ISDIR(existing->st_mode)) {
      LOG_DEBUG(kTarget, "creating {}", dir);
      if (const Failure failed = try_create_dirs(dir)) TM_PANIC("{}", *failed);
    }
  }
  // Stays open across the attempts, so they all work in the same directory.
  const UniqueFd dir_fd = open_file(dir, O_RDONLY | O_DIRECTORY);
  if (!dir_fd) TM_PANIC("failed to open directory {}: {}", dir, std::strerror(errno));
  const auto dir_status = file_status(dir_fd.get());
  if (!dir_status) TM_PANIC("failed to look at {}: {}", dir, std::strerror(errno));
  const struct stat& dir_st = *dir_status;

  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    UniqueFd fd = open_lock_file(dir, dir_fd.get());
    struct stat st {};
    ::fstat(fd.get(), &st);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      // EWOULDBLOCK alone means that someone else has the lock.
      if (err != EWOULDBLOCK) TM_PANIC("failed to lock {}: {}", dir, std::strerror(err));
      Result held;
      // lock stays null, which tells the caller it was refused; holder may stay empty too, when no
      // process can be named.
      held.holder = flock_holder(read_proc_locks(), st.st_dev, st.st_ino);
      if (held.holder) held.holder_name = command_name(*held.holder);
      return held;
    }
    // Still the file of that name? Else it was removed or replaced between
    // the open and the lock: open the one there now.
    struct stat named {};
    if (::fstatat(dir_fd.get(), std::string(kRecorderLockName).c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(named, st)) {
      // Ends the round and closes fd, which drops the lock on the file that lost its name. After
      // kOpenAttempts such rounds the call is fatal.
      continue;
    }
    // On this refusal the lock just taken is released as fd goes out of scope.
    if (const auto other = holder_of_removed(dir_st)) {
      Result held;
      held.holder = other;
      held.holder_name = command_name(*other);
      held.file_removed = true;
      return held;
    }
    // Moving fd into the object keeps the flock; make_unique could not reach the private
    // constructor.
    return {std::unique_ptr<RecorderLock>(new RecorderLock(dir, std::move(fd))), std::nullopt, {}, false};
  }
  TM_PANIC("failed to lock {}: its lock file {} keeps being replaced", dir, kRecorderLockName);
}

RecorderLock::~RecorderLock() = default;

std::unique_ptr<RecorderLock> lock_output(const std::string& dir, const std::optional<std::string>& fixed_base) {
  const std::string locked = fixed_base ? dir_of(*fixed_base) : dir;
  // Only the history directory is created on demand; a missing directory for a fixed name is
  // fatal.
  RecorderLock::Result r = RecorderLock::acquire(locked, !fixed_base);
  if (r.lock) {
    LOG_DEBUG(kTarget, "locked {}", r.lock->dir());
    return std::move(r.lock);
  }
  // A holder whose command name could not be read counts as no recorder, so the message then also
  // names the lock file.
  const bool recorder = r.holder && r.holder_name == "tidemark";
  std::string who = "another process";
  if (recorder) {
    who = "another recorder (process " + std::to_string(*r.holder) + ")";
  } else if (r.holder) {
    // Process 42 named "backup" reads: process 42 ("backup"), which is not a recorder, and the
    // closing comma leads into "holds" in the messages below.
    who = fmt::format("process {}{}, which is not a recorder,", *r.holder,
                      r.holder_name.empty() ? "" : " (\"" + r.holder_name + "\")");
  }
  // The lock file is named when a recorder alone would not explain the refusal.
  const std::string lock = recorder && !r.file_removed
                               ? ""
                               : fmt::format(" (its lock {}/{}{})", locked, kRecorderLockName,
                                             r.file_removed ? ", removed from the directory" : "");
  if (fixed_base) {
    LOG_ERROR(kTarget, "{} holds the directory {} that the output file {} is written into{}, ending", who, locked,
              *fixed_base, lock);
  } else {
    LOG_ERROR(kTarget, "{} holds the history directory {}{}, ending", who, locked, lock);
  }
  return nullptr;
}

}  // namespace tidemark
