#pragma once
// Chooses the history files that matter for an interval by the time of
// their first record.

#include <optional>
#include <string>
#include <vector>

#include "reader/selection_notes.h"

namespace tidemark::reader {

/// What a run asks the selection for.
struct Selection {
  std::optional<double> since;
  std::optional<double> until;
  /// Everything recorded in the window: see find_interesting_files.
  bool whole_window = false;
  /// The candidates were named by the user (they are warned about).
  bool named = false;
  /// When set, gets every first-record time probed (selection_notes.h).
  SelectionNotes* notes = nullptr;
};

/// Keeps the candidates whose first record lies at or after `since`, in
/// start order; stops at the first candidate whose first record lies after
/// `until` (it and all later ones are dropped). Start order is the order of
/// the first records' times for the files of a directory (equal times keep
/// the listing's name order), so a daylight-saving fall-back or a name far
/// off its records (said at Warn when name and first record are more than a
/// day apart) never puts a file out of place; every candidate is probed.
/// Files named by the user keep the order given, and are probed only until
/// the scan stops. A candidate that cannot be
/// opened or yields no first record (a file still being written, a JSON
/// file, a foreign file, a missing path, an empty file, a directory) has no
/// time: it is skipped and the scan goes on, with a Warn line giving the
/// reason when the user named it or it bears a finished history file's name
/// (it was meant to be read), else with a Debug line. A pipe
/// (`tidescan <(...)`) can be read only once, so it is selected without
/// reading its first record; the interval window still cuts its records.
/// A work file ("B.msgpack_", "B.msgpack.xz_") is dropped when its finished
/// file "B.msgpack.xz" is a candidate too, so no file is read twice. Opens
/// one file at a time and closes it before the next.
///
/// For the whole window, two additions to that rule. The last candidate
/// that started before `since` is kept too (placed before the ones kept by
/// the rule), as its records may reach into the window: in start order no
/// earlier file can, since the recorder writes one file at a time (files
/// that overlap in time, after a clock was set back, are said at Warn by
/// ManyRecordReader). A
/// recorder's uncompressed work file ("….msgpack_") is read as plain
/// MessagePack (encoding_of), and its compressed twin ("….msgpack.xz_") is
/// dropped when both are candidates, since the work file holds everything
/// written so far. Log lines go to `log_target`.
std::vector<std::string> find_interesting_files(std::vector<std::string> candidates, const Selection& selection,
                                                const char* log_target);

/// Says at Warn when the name of the history file `path` and its first
/// record's time `t` are more than a day apart: not the name but the first
/// record places a file.
void warn_if_misnamed(const std::string& path, double t, const char* log_target);

}  // namespace tidemark::reader
