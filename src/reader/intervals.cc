#include "reader/intervals.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <set>

#include "reader/time_forms.h"

namespace tidemark::reader {
namespace {

/// The instants whose wall time in the zone shown is `wall`.
std::set<double> instants_of(double wall, bool local) { return local ? local_instants(wall) : std::set<double>{wall}; }

/// `t` on the wall clock of the zone shown, counted as if it were UTC.
double wall_of(double t, bool local) {
  if (!local) return t;
  const time_t s = static_cast<time_t>(std::floor(t));
  struct tm tm {};
  ::localtime_r(&s, &tm);
  return t + static_cast<double>(tm.tm_gmtoff);
}

}  // namespace

std::optional<double> parse_interval(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  long n = 0;
  const char* end = text.data() + text.size() - 1;
  const auto [at, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || at != end || n <= 0 || n > 1'000'000) return std::nullopt;
  switch (text.back()) {
    case 's': return static_cast<double>(n);
    case 'm': return static_cast<double>(n) * 60;
    case 'h': return static_cast<double>(n) * 3600;
    case 'd': return static_cast<double>(n) * 86400;
    default: return std::nullopt;
  }
}

std::vector<double> interval_edges(double from, double to, double every, bool local, size_t max_intervals) {
  std::vector<double> edges;
  if (!(from < to) || !(every > 0)) return edges;
  // The last edge at or before `from`: a wall time a gap skips has none.
  double wall = std::floor(wall_of(from, local) / every) * every;
  for (int guard = 0; guard < 4; ++guard, wall -= every) {
    const std::set<double> at = instants_of(wall, local);
    if (!at.empty() && *at.begin() <= from) break;
  }
  for (;; wall += every) {
    for (const double t : instants_of(wall, local)) {
      if (edges.empty() || t > edges.back()) edges.push_back(t);
    }
    if (edges.size() >= 2 && edges.back() >= to) break;
    if (edges.size() > max_intervals + 1) return {};
  }
  // Only the last edge at or before `from` opens the first interval.
  size_t first = 0;
  while (first + 1 < edges.size() && edges[first + 1] <= from) ++first;
  edges.erase(edges.begin(), edges.begin() + static_cast<std::ptrdiff_t>(first));
  if (edges.size() > max_intervals + 1) return {};
  return edges;
}

}  // namespace tidemark::reader
