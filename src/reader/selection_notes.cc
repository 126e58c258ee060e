/*
 * Collects the start times that a file selection probes and turns them into log warnings. note()
 * fills two lists; left_out() and span() read the probed one, and the warning functions format
 * their results. left_out() depends on the order in which files were noted, while span() does not.
 */
#include "reader/selection_notes.h"

#include <algorithm>

#include "logging/log.h"
#include "reader/time_forms.h"
#include "text/debug_text.h"

namespace tidemark::reader {

void SelectionNotes::note(const std::string& path, std::optional<double> t) {
  if (t) {
    probed.push_back({path, *t});
  } else {
    no_first_record.push_back(path);
  }
}

// With starts 10, 20 and 40, a `since` of 30 gives the file at 20, while a `since` of 20 gives
// nothing.
std::optional<SelectionNotes::Start> SelectionNotes::left_out(double since) const {
  std::optional<Start> before;
  for (const Start& s : probed) {
    if (s.t < since) {
      before = s;
    } else {
      if (s.t == since) return std::nullopt;
      // The scan stops at the first start after `since`, so among named files an earlier start
      // further on is not considered.
      break;
    }
  }
  return before;
}

std::optional<std::pair<double, double>> SelectionNotes::span() const {
  if (probed.empty()) return std::nullopt;
  // Named files may be out of start order, so the first and last entries need not be the extremes.
  const auto [lo, hi] =
      std::minmax_element(probed.begin(), probed.end(), [](const Start& a, const Start& b) { return a.t < b.t; });
  return std::make_pair(lo->t, hi->t);
}

bool is_json_history_name(const std::string& path) { return path.find(".jsons") != std::string::npos; }

void warn_left_out(const SelectionNotes& notes, std::optional<double> since, bool local, const char* target) {
  if (!since) return;
  const auto file = notes.left_out(*since);
  if (!file) return;
  LOG_WARN(target,
           "left out {}, whose first record is at {}, before --since: its records may "
           "reach into the window; add --whole-window to read it",
           debug_quote(file->path), iso_time(file->t, local));
}

void warn_nothing_selected(const SelectionNotes& notes, std::optional<double> since, std::optional<double> until,
                           bool local, const char* target) {
  const std::string window = fmt::format("from {} until {}", since ? iso_time(*since, local) : "the start",
                                         until ? iso_time(*until, local) : "the end");
  if (const auto span = notes.span()) {
    LOG_WARN(target,
             "no history file was selected for the window ({}): the files looked at "
             "start from {} to {} (their first records)",
             window, iso_time(span->first, local), iso_time(span->second, local));
  } else {
    LOG_WARN(target,
             "no history file was selected for the window ({}): no file looked at holds "
             "a record",
             window);
  }
  // Only candidates that gave no first record are counted, so this warning can follow either one
  // above.
  const auto json = std::count_if(notes.no_first_record.begin(), notes.no_first_record.end(), is_json_history_name);
  if (json > 0) {
    LOG_WARN(target,
             "{} JSON history files (….jsons.xz) were passed over: tidescan and tidetrend "
             "read only MessagePack history files",
             json);
  }
}

}  // namespace tidemark::reader
