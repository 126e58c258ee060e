#include "reader/at_state.h"

#include <cmath>
#include <limits>

#include "history/history_format.h"
#include "logging/log.h"
#include "reader/key_filter.h"
#include "reader/many_record_reader.h"
#include "reader/stall_watch.h"
#include "reader/time_forms.h"
#include "text/debug_text.h"

namespace tidemark::reader {
namespace {

bool being_written(const std::string& path) {
  return path.ends_with(kWorkSuffix);  // "….msgpack_" and "….msgpack.xz_"
}

}  // namespace

std::optional<std::string> covering_file(const std::vector<std::string>& files) {
  if (files.empty()) return std::nullopt;
  return files.back();
}

StateAt state_at(const std::string& file, double at, const char* target, std::optional<AtStart> from) {
  StateAt state;
  state.file = file;
  ManyRecordReader records({file}, /*whole_window=*/true, target);
  StallWatch stalls;
  if (from) {
    // What the records before the block leave is what a read of them would.
    // A file opened at its start instead gives those records again.
    for (Record& r : from->last) {
      if (const std::string* k = signal_name(r)) state.last.insert_or_assign(*k, std::move(r));
    }
    stalls = std::move(from->stalls);
    records.start_at(std::nextafter(at, std::numeric_limits<double>::infinity()),
                     [start = ManyRecordReader::FileStart{from->block, from->first_t}](const std::string&) {
                       return std::optional(start);
                     });
  }
  while (std::optional<Record> r = records.next()) {
    const double t = get_t(*r);
    const std::optional<Stall> stall = stalls.feed(*r);
    if (stall && stall->from < at && at < stall->to) {
      state.stall = stall;
      break;
    }
    if (t > at) {
      state.reached_after = true;
      // Read on only while a stretch without records around the instant
      // waits for the ranges to show whether it was a stall.
      const std::optional<Stall> open = stalls.pending();
      if (open && open->from < at && at < open->to) continue;
      break;
    }
    state.last_t = t;
    if (std::holds_alternative<FooterRecord>(*r)) state.end = t;
    if (const std::string* k = signal_name(*r)) state.last.insert_or_assign(*k, std::move(*r));
  }
  return state;
}

void warn_about_instant(const StateAt& state, const SelectionNotes& notes, double at, bool local, const char* target) {
  const std::string when = iso_time(at, local);
  if (state.file.empty()) {
    if (const auto span = notes.span()) {
      LOG_WARN(target,
               "--at {} lies before the history: its first file starts at {}; no state "
               "is known then, so nothing is printed",
               when, iso_time(span->first, local));
    } else {
      LOG_WARN(target, "--at {}: no history file holds a record, so nothing is printed", when);
    }
    return;
  }
  if (state.stall) {
    LOG_WARN(target,
             "--at {} lies in a stall of the recorder in {}: no signal was sampled from {} to {}; "
             "printed is the state before it",
             when, debug_quote(state.file), iso_time(state.stall->from, local), iso_time(state.stall->to, local));
    return;
  }
  if (state.reached_after || !state.last_t || at <= *state.last_t) return;
  if (being_written(state.file)) {
    // The file being written ends at its newest record, which is the state
    // now, unless that record is older than the recorder is ever quiet.
    if (at - *state.last_t > kStaleSeconds) {
      LOG_WARN(target,
               "--at {}: the newest record, in {}, is {:.1f} s before it: is the recorder "
               "running? Printed is the state at {}",
               when, debug_quote(state.file), at - *state.last_t, iso_time(*state.last_t, local));
    }
    return;
  }
  LOG_WARN(target,
           "--at {} lies after the end of {}, which {} at {}: printed is the state it "
           "ended with",
           when, debug_quote(state.file), state.end ? "was closed" : "ends",
           iso_time(state.end ? *state.end : *state.last_t, local));
}

}  // namespace tidemark::reader
