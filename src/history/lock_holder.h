#pragma once
// Who holds a recorder's lock: the process that /proc/locks lists with a
// flock on a file. The recorder asks it when its lock is taken; a reader
// asks it to tell whether a recorder writes into a history directory now.
// Anyone may ask: /proc/locks and a file's device and inode (stat of the
// lock file, which needs no right to open it) are enough.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidemark {

/// The process that holds a flock on the file with device `dev` and inode
/// `ino`, as listed in `proc_locks` (the text of /proc/locks).
std::optional<pid_t> flock_holder(std::string_view proc_locks, dev_t dev, ino_t ino);

/// Every process that holds a flock, as `proc_locks` lists them.
std::vector<pid_t> flock_holders(std::string_view proc_locks);

/// The text of /proc/locks; empty when the system does not show it.
std::string read_proc_locks();

/// The command name of process `pid` (/proc/PID/comm), when the system shows it.
std::string command_name(pid_t pid);

/// The holder of the recorder's lock file (kRecorderLockName) in `dir`.
struct LockHolder {
  bool lock_file = false;    // the lock file is there (a recorder ran here once)
  std::optional<pid_t> pid;  // the process holding it now
  std::string command;       // that process's command name, when known
};
LockHolder recorder_lock_holder(const std::string& dir);

}  // namespace tidemark
