#pragma once
// Times as operators write them on the readers' command lines (--since,
// --until, --at), and times as the readers write them back (CSV, messages).
//
// Accepted, in this order:
//   now                          the time the run started
//   -90s, -10m, -2h, -1d         counted back from now: a minus, a whole
//                                number and one unit (seconds, minutes,
//                                hours, days)
//   @1714566600.25               seconds since 1970, as a record's t
//   the four forms of try_parse_date (date.h), seconds with a fraction
//   (":30.250", so a time from --csv pastes back), and a time of day alone
//   ("13:10", "13:10:30.5": today in the zone it is read in), each
//   optionally followed by a zone:
//   Z, +01:00, +0100, -05:00     the time is in that zone
// A form without a zone is UTC, or with `local` the machine's local time
// zone (the zone the recorder names its files in); a local time that the
// zone skips (a daylight-saving gap) or shows twice (an overlap) is refused
// with a message that says so. Nothing here logs; the local zone is read
// through localtime_r, so TZ applies.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "reader/date.h"

namespace tidemark::reader {

struct TimeForms {
  double now = 0;      // seconds since the epoch, taken once per run
  bool local = false;  // --local: a time without a zone is local time
};

/// The wall clock now, in seconds since the epoch.
double wall_clock_now();

/// Reads one command-line time. The error of a text that has none of the
/// forms is try_parse_date's ("failed to parse datetime '…'"); a local
/// time in a gap or an overlap gets a message of its own.
ParsedDate parse_time(std::string_view text, const TimeForms& forms);

/// The forms parse_time accepts, for the message after a refused time.
std::string accepted_time_forms(const TimeForms& forms);

/// Reads an optional command-line time into `time`: true when `text` is
/// absent or read; false when refused, after logging the error at Error
/// under `target` and writing a hint to standard error (not to the log,
/// which keeps the one error line): the option, the text as typed, and the
/// accepted forms.
bool parse_time_option(const char* option, const std::optional<std::string>& text, std::optional<double>& time,
                       const TimeForms& forms, const char* target);

/// `t` as ISO 8601 with milliseconds: "2026-12-17T10:55:00.250Z", or with
/// `local` the local time and its offset, "2026-12-17T11:55:00.250+01:00".
/// Empty for a time that is not finite or out of range.
std::string iso_time(double t, bool local);

/// The instants whose local time is `wall` (a local date and time counted
/// as if it were UTC): one normally, none in a gap, two in an overlap.
std::set<double> local_instants(double wall);

/// `t` as a spreadsheet reads a date and time: "2026-12-17 10:55:00.250",
/// in UTC, or with `local` in local time; no zone (the column says it).
std::string sheet_time(double t, bool local);

/// The offset of local time from UTC at `t`: "+01:00".
std::string utc_offset(double t);

/// The local time zone's name: TZ, else the zone /etc/localtime links to
/// ("Europe/Berlin"), else "local time".
std::string local_zone_name();

}  // namespace tidemark::reader
