#pragma once
// What `tidescan --status` prints: a few plain lines ending in the verdict
// ("status: recording", or the reason it is not), or one JSON object with
// the same facts, null where one is not known.

#include <optional>
#include <string>

#include "reader/history_status.h"

namespace tidemark::scan {

/// The lines; times in UTC, or local time with `local`; ages from `now`.
std::string status_text(const reader::HistoryStatus& s, double now, bool local,
                        const std::optional<std::string>& problem);

/// The JSON object, on one line.
std::string status_json(const reader::HistoryStatus& s, double now, const std::optional<std::string>& problem);

}  // namespace tidemark::scan
