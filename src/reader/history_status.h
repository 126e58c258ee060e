#pragma once
// The state of a history directory at a glance, for `tidescan --status`:
// whether a recorder holds it now (its lock), the file being written and
// its newest records, how fast the history grows and how long the file
// system's free space lasts at that rate. It reads only the newest files
// (the end of the work file, the first record of one finished file) and
// writes nothing; an account that may read the history (the group
// "qelbox") may ask.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tidemark::reader {

/// Records per second are counted over this much of the newest history.
inline constexpr double kRateSpan = 60;
/// Bytes a day are counted over the files finished in this much time.
inline constexpr double kGrowthSpan = 7 * 86400.0;

struct HistoryStatus {
  std::string dir;
  std::optional<std::string> problem;  // why the directory cannot be listed

  bool lock_file = false;             // a recorder has locked it once
  std::optional<pid_t> recorder_pid;  // the process holding the lock now
  std::string recorder_command;       // its command name, when known

  std::string work_file;                // the newest work file; empty when none
  std::optional<double> work_since;     // its first record's time
  std::optional<double> last_write;     // its modification time
  std::optional<double> newest_t;       // the newest record's time
  std::optional<double> records_per_s;  // over rate_span seconds before newest_t
  double rate_span = 0;

  std::optional<double> last_finished;  // when the newest finished file was finished (its mtime)
  int finished_files = 0;               // finished files in the growth span
  std::optional<double> bytes_per_day;  // their bytes over the time they cover
  std::optional<uint64_t> free_bytes;   // free to the recorder's user on the file system
};

/// Looks at `dir` at the wall-clock time `now` (seconds since 1970).
HistoryStatus history_status(const std::string& dir, double now);

/// The verdict: nothing when a recorder holds the directory and the newest
/// record (or, without one that can be read, the work file's last write)
/// is at most `stale` seconds before `now`; else the reason in words.
std::optional<std::string> status_problem(const HistoryStatus& status, double now, double stale);

}  // namespace tidemark::reader
