#include "trend/interval_table.h"

#include <cmath>
#include <numeric>

namespace tidemark::trend {
namespace {

std::optional<double> value_of(const Bucket& b, IntervalStat stat) {
  if (!b.covered) return std::nullopt;
  switch (stat) {
    case IntervalStat::kMean: return b.mean();
    case IntervalStat::kMin: return b.min;
    case IntervalStat::kMax: return b.max;
    case IntervalStat::kLast: return b.end_value;
  }
  return std::nullopt;
}

/// The cell that starts at `edge`, which lies on a cell boundary.
size_t cell_of(const BucketGrid& grid, double edge) {
  return static_cast<size_t>(std::max(0LL, std::llround((edge - grid.origin) / grid.width)));
}

}  // namespace

std::optional<IntervalStat> parse_interval_stat(std::string_view word) {
  if (word == "mean") return IntervalStat::kMean;
  if (word == "min") return IntervalStat::kMin;
  if (word == "max") return IntervalStat::kMax;
  if (word == "last") return IntervalStat::kLast;
  return std::nullopt;
}

std::optional<double> cell_width_for(const std::vector<double>& edges, double every) {
  // A daylight-saving change moves a local clock by an hour: cells that
  // divide both the interval and the hour fit every edge.
  const auto whole = static_cast<long long>(every);
  const double width = static_cast<double>(std::gcd(whole, 3600LL));
  for (const double e : edges) {
    const double cells = (e - edges.front()) / width;
    if (cells != std::floor(cells)) return std::nullopt;
  }
  return width;
}

IntervalTable interval_table(Trend trend, const std::vector<double>& edges, IntervalStat stat) {
  IntervalTable table;
  if (edges.size() < 2) return table;
  table.starts.assign(edges.begin(), edges.end() - 1);
  const BucketGrid& grid = trend.grid;
  table.values.assign(table.starts.size(), std::vector<std::optional<double>>(trend.signals.size()));
  for (size_t j = 0; j < trend.signals.size(); ++j) {
    SignalSeries& s = trend.signals[j];
    table.names.push_back(s.name());
    s.fit(grid, 0);  // few records: still spans; the cells hold them alike
    const std::vector<Bucket>& cells = s.buckets();
    for (size_t i = 0; i < table.starts.size(); ++i) {
      Bucket merged;
      const size_t from = cell_of(grid, edges[i]);
      const size_t to = std::min(cell_of(grid, edges[i + 1]), cells.size());
      for (size_t c = from; c < to; ++c) merged.merge(cells[c]);
      table.values[i][j] = value_of(merged, stat);
    }
  }
  return table;
}

}  // namespace tidemark::trend
