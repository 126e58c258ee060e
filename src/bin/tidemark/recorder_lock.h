#pragma once
// One recorder per output. A recorder holds an exclusive lock (flock) on a
// lock file for its whole life: for the history directory DIR the file is
// DIR + ".lock" beside it (never among the history files), for a fixed file
// name it is the base name + ".lock". The file holds the holder's process id.
//
// The lock goes with the process, so a recorder that was killed never blocks
// the next start. A clean release removes the lock file while still holding
// the lock; taking it checks that the locked file is still the one under the
// name, so a file removed in between is never taken for the lock.
//
// Failures to create or lock the file (other than "held") are fatal; one to
// write the process id into it is only a Warn.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace tidemark {

class RecorderLock {
 public:
  /// Either the lock, or the holder's process id when the lock file names one.
  struct Result {
    std::unique_ptr<RecorderLock> lock;
    std::optional<pid_t> holder;
  };

  /// Takes the lock file `path` without waiting; creates the file, and its
  /// directory when `create_dir` is set.
  static Result try_lock(const std::string& path, bool create_dir);

  /// Removes the lock file, then releases the lock.
  ~RecorderLock();
  RecorderLock(const RecorderLock&) = delete;
  RecorderLock& operator=(const RecorderLock&) = delete;

  const std::string& path() const { return path_; }

 private:
  RecorderLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_;
};

/// Takes the lock for what this run writes: the history directory `dir`, or
/// the fixed file with base name `fixed_base`. When another recorder holds
/// it, logs an Error naming the output and the holder and returns nullptr.
std::unique_ptr<RecorderLock> lock_output(const std::string& dir,
                                          const std::optional<std::string>& fixed_base);

}  // namespace tidemark
