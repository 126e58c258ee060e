#pragma once
// One recorder per directory. A recorder holds an exclusive lock (flock) on
// the directory it writes into, for its whole life: the history directory,
// or with a fixed file name the directory of that file. The lock is on the
// directory itself, not on a name, so every path that reaches the directory
// (a symbolic link, a bind mount, another QELBOX_ROOT) meets the same lock.
// No lock file is made: there is nothing an operator could remove to undo
// the lock, nothing a symbolic link could redirect, and nothing to tidy up.
//
// The lock goes with the process, so a recorder that was killed never blocks
// the next start. A second recorder names the holder by the process id that
// the system lists for the lock (/proc/locks), when it can see it. Failures
// to create, open or lock the directory (other than "held") are fatal.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fileio/unique_fd.h"

namespace tidemark {

class RecorderLock {
 public:
  /// Either the lock, or the holder's process id when the system lists it.
  struct Result {
    std::unique_ptr<RecorderLock> lock;
    std::optional<pid_t> holder;
  };

  /// Locks the directory `dir` without waiting; creates it first (with a
  /// Debug line) when `create_dir` is set.
  static Result try_lock(const std::string& dir, bool create_dir);

  /// Releases the lock.
  ~RecorderLock();
  RecorderLock(const RecorderLock&) = delete;
  RecorderLock& operator=(const RecorderLock&) = delete;

  const std::string& dir() const { return dir_; }

 private:
  RecorderLock(std::string dir, UniqueFd dir_fd) : dir_(std::move(dir)), dir_fd_(std::move(dir_fd)) {}

  std::string dir_;
  UniqueFd dir_fd_;  // holds the flock until it is closed
};

/// The process that holds a flock on the file with device `dev` and inode
/// `ino`, as listed in `proc_locks` (the text of /proc/locks).
std::optional<pid_t> flock_holder(std::string_view proc_locks, dev_t dev, ino_t ino);

/// Takes the lock for what this run writes: the history directory `dir`, or
/// the directory of the fixed file with base name `fixed_base`. When another
/// recorder holds it, logs an Error naming the directory and the holder and
/// returns nullptr.
std::unique_ptr<RecorderLock> lock_output(const std::string& dir,
                                          const std::optional<std::string>& fixed_base);

}  // namespace tidemark
