#pragma once
// Chooses the history files that matter for an interval by the time of
// their first record.

#include <optional>
#include <string>
#include <vector>

namespace tidemark::scan {

/// Keeps the candidates, in their order, whose first record lies at or after
/// `since`; stops at the first candidate whose first record lies after
/// `until` (it and all later ones are dropped). A candidate that cannot be
/// opened or yields no first record (a file still being written, a JSON
/// file, a foreign file, a missing path, a directory) has no time: it is
/// skipped with a Debug line and the scan goes on. Candidates that the user
/// named (`named`) and that cannot be opened are said at Warn instead: the
/// user asked for them. A pipe (`tidescan <(...)`) can be read only once, so
/// it is selected without reading its first record; the interval window
/// still cuts its records. Opens one file at a time and closes it before the
/// next.
std::vector<std::string> find_interesting_files(std::vector<std::string> candidates,
                                                std::optional<double> since,
                                                std::optional<double> until,
                                                bool named = false);

}  // namespace tidemark::scan
