#pragma once
// A trend as a table of fixed intervals, one row per interval and one
// column per signal (tidescan --every): the trend's own buckets, built on
// cells that the intervals are made of and merged into them, so the
// arithmetic is the page's. Each cell is a statistic of the interval:
//   mean  the time-weighted mean: a range signal's ranges weighted by their
//         overlap with the interval, a value signal's held value by how
//         long it was held
//   min, max  the least and greatest value of any record that touches it
//         (a range reaching into two intervals counts in both: no spike is
//         lost)
//   last  the value at the interval's end, or the last one held in it
// Time where the recorder was not sampling (between files, a stall) counts
// for nothing; an interval with no sampled time at all has no value.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trend/trend_builder.h"

namespace tidemark::trend {

enum class IntervalStat { kMean, kMin, kMax, kLast };

/// "mean", "min", "max", "last"; nothing for any other word.
std::optional<IntervalStat> parse_interval_stat(std::string_view word);

/// The cells the intervals of `edges` (see reader/intervals.h) are made of:
/// their common width, a whole number of seconds that every edge lies on.
/// Nothing when the edges do not lie on whole seconds of one width.
std::optional<double> cell_width_for(const std::vector<double>& edges, double every);

struct IntervalTable {
  std::vector<double> starts;                              // each interval's start
  std::vector<std::string> names;                          // the signals, in key order
  std::vector<std::vector<std::optional<double>>> values;  // [interval][signal]
};

/// The table of `trend`, built with cell_width and cell_origin = edges[0],
/// over the intervals of `edges`.
IntervalTable interval_table(Trend trend, const std::vector<double>& edges, IntervalStat stat);

}  // namespace tidemark::trend
