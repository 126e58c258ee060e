#pragma once
// Fixed intervals for a table with one row per interval (tidescan --every).
//
// A length is a whole number and a unit: "1s", "10s", "1m", "15m", "1h",
// "1d". Intervals are aligned to whole multiples of their length on the
// clock of the zone shown: UTC, or local time, where a "1d" interval
// starts at midnight and a day with a daylight-saving change has 23 or 25
// hours; an hour that a fall-back shows twice gives two intervals, and a
// wall time that a spring-forward skips starts none (the interval before
// it is that much shorter on the wall clock, not in time).

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace tidemark::reader {

/// The length in seconds that `text` names; nothing when it is no length.
std::optional<double> parse_interval(std::string_view text);

/// The edges of the intervals of length `every` that meet [from, to): the
/// start of each, then the end of the last, so edges[i] to edges[i + 1] is
/// interval i; empty when `from` is not before `to`, or when there would be
/// more than `max_intervals` (the caller says the window is too long).
std::vector<double> interval_edges(double from, double to, double every, bool local, size_t max_intervals);

}  // namespace tidemark::reader
