#pragma once
// What the history says about its signals without a scan of all of it:
//
// list_signals: every signal with its kind, the time of its first and of
// its newest record, and that newest record. Every file starts (and, when
// closed, ends) with a snapshot of all its signals, so the first file gives
// the first times and the newest file the rest: only those two are read
// (the first one only up to its opening snapshot).
//
// last_changes: each signal's newest record that is not a forced snapshot
// (a value signal's "change" record, a range signal's range that ended for
// a reason other than a file's opening or closing), found by reading back
// from the newest file, one file at a time, until every signal of the
// newest file is found or a file starts before `since`.
//
// Files are given in start order (find_interesting_files); a work file
// finished while it is read goes on in its finished file (ManyRecordReader).

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "reader/key_filter.h"
#include "record/record.h"

namespace tidemark::reader {

struct SignalFacts {
  bool range = false;  // aggregated: range records
  double first_t = 0;  // its first record's time
  double last_t = 0;   // its newest record's time
  Record newest;       // that newest record
};

/// The signals of `files` that `filter` passes (every one when it has no
/// patterns), by name. Log lines go to `target`.
std::map<std::string, SignalFacts> list_signals(const std::vector<std::string>& files, KeyFilter& filter,
                                                const char* target);

struct LastChanges {
  std::map<std::string, Record> found;  // per signal: its newest change
  size_t files_read = 0;
};

/// The last change of every signal that `filter` passes, at or after
/// `since` and before `until` when given. Log lines go to `target`.
LastChanges last_changes(const std::vector<std::string>& files, std::optional<double> since,
                         std::optional<double> until, KeyFilter& filter, const char* target);

}  // namespace tidemark::reader
