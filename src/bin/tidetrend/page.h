#pragma once
// The trend page: one HTML file that holds the dygraphs library, its style
// sheet, the page's own script and the trend as JSON, so that it opens with
// no network and no other file. The JSON (element "trend-data") is what the
// charts are drawn from:
//   origin, width          the bucket grid (seconds since 1970, UTC)
//   signals[]              name, kind ("range" or "value"), records, reduced,
//                          carried (time of the record before the window whose
//                          value the signal holds at its start, when it has one),
//                          buckets [[cell, min, mid, max, records], ...] (reduced;
//                          cells without data left out; mid is the time-weighted
//                          mean of a range signal, a value signal's value at the
//                          cell's end) or
//                          spans [[t0, t1, min, mean, max], ...] (not reduced)
//   groups[]               --group patterns: the signals each matches share a chart
//   serve                  true on the page of `tidetrend --serve`, which fetches its
//                          trend from /api/trend; the same JSON is that answer
// plus what the header shows: window, files, gaps, points per signal.

#include <optional>
#include <string>
#include <vector>

#include "trend/trend_builder.h"

namespace tidemark::trend {

struct PageInfo {
  std::optional<double> since;
  std::optional<double> until;
  std::vector<std::string> files;   // read, in order
  std::vector<std::string> keys;    // --key patterns
  std::vector<std::string> groups;  // --group patterns
  size_t points_asked = 0;
  bool serve = false;  // the page of `tidetrend --serve`: it fetches its data from the server
};

/// Appends the trend's JSON, as embedded in the page, to `out`.
void append_trend_json(std::string& out, const Trend& trend, const PageInfo& info);

/// The whole page.
std::string render_page(const Trend& trend, const PageInfo& info);

}  // namespace tidemark::trend
