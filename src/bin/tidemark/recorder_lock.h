#pragma once
// One recorder per directory. A recorder holds an exclusive lock (flock) on
// the lock file ".tidemark.lock" inside the directory it writes into, for
// its whole life: the history directory, or with a fixed file name the
// directory of that file, so both kinds of recorder meet the same lock
// there. The lock file is inside the directory, so every path that reaches
// the directory (a symbolic link, a bind mount, another QELBOX_ROOT) meets
// the same file.
//
// Only the recorder's user can open the file (mode 0600, made so when it is
// found otherwise; one of another owner is refused), so a reader of the
// history, who may lock anything it can read, cannot keep the recorder from
// starting. It is opened with O_NOFOLLOW (a symbolic link in its place is
// refused) and O_CLOEXEC, and after locking it must still be the file of
// that name (device and inode): a file removed or replaced meanwhile is
// opened again. A lock file removed while its recorder runs does not let a
// second one in: the second one looks for a process that holds a lock on a
// deleted ".tidemark.lock" of the same directory (/proc/locks and that
// process's /proc/PID/fd, as far as the system lets it see them).
//
// The lock goes with the process, so a recorder that was killed never blocks
// the next start; the file stays, empty, and is never removed. A second
// recorder names the holder by the process id that the system lists for the
// lock (/proc/locks), and says when that process is not a recorder. Failures
// to create, open or lock (other than "held") are fatal.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fileio/unique_fd.h"

namespace tidemark {

class RecorderLock {
 public:
  /// Either the lock, or what is known of its holder.
  struct Result {
    std::unique_ptr<RecorderLock> lock;
    std::optional<pid_t> holder;
    std::string holder_name;    // its command name (/proc/PID/comm), when known
    bool file_removed = false;  // the holder's lock file was removed from the directory
  };

  /// Locks the directory `dir` without waiting (creating it first, with a
  /// Debug line, when `create_dir` is set): the lock, or what is known of
  /// the process that holds it. Any other failure (the directory or the
  /// lock file cannot be made, opened or looked at) is fatal, so this is no
  /// try_ function: being held is an answer, not a failure.
  static Result acquire(const std::string& dir, bool create_dir);

  /// Releases the lock.
  ~RecorderLock();
  RecorderLock(const RecorderLock&) = delete;
  RecorderLock& operator=(const RecorderLock&) = delete;

  const std::string& dir() const { return dir_; }

 private:
  RecorderLock(std::string dir, UniqueFd file) : dir_(std::move(dir)), file_(std::move(file)) {}

  std::string dir_;
  UniqueFd file_;  // the lock file, holding the flock until it is closed
};

/// Takes the lock for what this run writes: the history directory `dir`, or
/// the directory of the fixed file with base name `fixed_base`. When another
/// process holds it, logs an Error naming the directory and the holder and
/// returns nullptr.
std::unique_ptr<RecorderLock> lock_output(const std::string& dir, const std::optional<std::string>& fixed_base);

}  // namespace tidemark
