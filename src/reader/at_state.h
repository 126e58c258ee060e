#pragma once
// The state of every recorded signal at one instant (tidescan --at): for
// each signal its last value or range record at or before that instant.
//
// The answer comes from one file: the one that covers the instant, the last
// of the history files (in start order) whose first record lies at or
// before it, finished or being written. Its forced snapshot at its start
// holds every signal, so nothing before that file is needed, and the file
// is read only up to the first record after the instant.
//
// Before the first file there is no state: nothing is answered. After the
// end of a file that is not being written (the recorder stopped, or this is
// the last finished file), the answer is the state it ended with, and the
// caller warns that the instant lies after that end. An instant inside a
// stall of the recorder (stall_watch.h) gets the state before the stall,
// and the caller warns of the stall: the file is then read on past the
// instant until its ranges show whether the stretch was one.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "reader/selection_notes.h"
#include "reader/stall_watch.h"
#include "record/record.h"

namespace tidemark::reader {

struct StateAt {
  std::map<std::string, Record> last;  // per signal name: its last record
  std::string file;                    // the file read; empty when none covers the instant
  bool reached_after = false;          // a record after the instant was read
  std::optional<double> end;           // the file's footer time, when it was read
  std::optional<double> last_t;        // time of the last record read
  std::optional<Stall> stall;          // a stall of the recorder around the instant
};

/// The covering file among `files`, the result of find_interesting_files
/// for since = until = `at` and the whole window: the last of them.
std::optional<std::string> covering_file(const std::vector<std::string>& files);

/// Where a read of the covering file may take it up past its start: an xz
/// block before which every record lies at or before the instant, with what
/// those records leave behind.
struct AtStart {
  size_t block = 0;          // the xz block (one that starts at a record boundary)
  double first_t = 0;        // the file's first record
  std::vector<Record> last;  // each signal's last record before the block
  StallWatch stalls;         // the watch for stalls there
};

/// Reads `file` up to the first record after `at`; from `from` when given
/// (a file that cannot be opened there is read from its start). Log lines
/// go to `target`.
StateAt state_at(const std::string& file, double at, const char* target, std::optional<AtStart> from = std::nullopt);

/// A recording that runs writes a record at least this often: every range
/// signal ends a range within 10 s (the range step's longest timeout), and
/// a few seconds more leave room for a busy machine. A newer instant than
/// the newest record by more than this is not the state now.
inline constexpr double kStaleSeconds = 15;

/// Says at Warn when `at` lies before the history (from `notes`) or after
/// the end of the covering file; a file being written ends at its last
/// record, which is the current state, unless that record is more than
/// kStaleSeconds older than `at`.
void warn_about_instant(const StateAt& state, const SelectionNotes& notes, double at, bool local, const char* target);

}  // namespace tidemark::reader
