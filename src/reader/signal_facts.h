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
//
// A SignalsLookup may give, for a finished file, what it says of its signals, gathered once
// before (the history index keeps them): such a file is then not read
// again where its facts hold the answer, and both ways answer alike.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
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

/// What one file says of its signals, gathered record by record in file
/// order: all the two questions below need to know of a file they do not
/// read.
struct FileSignals {
  struct Signal {
    bool range = false;            // aggregated (in a header's list, or a range record)
    double first_t = 0;            // its first record's time
    Record newest;                 // its last record
    std::optional<Record> change;  // its last change (a record its behaviour wrote)
  };
  std::optional<double> first_t;             // the first record's time
  std::optional<HeaderRecord> first_header;  // the first record, when it is a header
  std::optional<double> min_t;               // the smallest and largest record time
  std::optional<double> max_t;               // (a clock set back puts them anywhere)
  std::vector<std::string> keys;             // every header's keys, in order, each once
  std::vector<std::string> aggregated;
  std::map<std::string, Signal> signals;

  void add(const Record& r);
};

/// A file's facts gathered before, or nothing (read the file then).
using SignalsLookup = std::function<std::shared_ptr<const FileSignals>(const std::string& path)>;

/// True for a record that a signal's behaviour wrote, not a file's opening
/// or closing.
bool is_change(const Record& r);

/// The signals of `files` that `filter` passes (every one when it has no
/// patterns), by name. Log lines go to `target`.
std::map<std::string, SignalFacts> list_signals(const std::vector<std::string>& files, KeyFilter& filter,
                                                const char* target, const SignalsLookup& lookup = nullptr);

struct LastChanges {
  std::map<std::string, Record> found;  // per signal: its newest change
  size_t files_read = 0;                // files looked at, read or not
  size_t files_decoded = 0;             // of these, the files read
};

/// The last change of every signal that `filter` passes, at or after
/// `since` and before `until` when given. Log lines go to `target`.
LastChanges last_changes(const std::vector<std::string>& files, std::optional<double> since,
                         std::optional<double> until, KeyFilter& filter, const char* target,
                         const SignalsLookup& lookup = nullptr);

}  // namespace tidemark::reader
