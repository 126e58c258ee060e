#include "summary/view_plan.h"

#include <algorithm>

namespace tidemark::trend::serve {
namespace {

constexpr double kGapSeconds = 1.0;  // as TrendOptions::gap_seconds
constexpr double kFinerBy = 0.75;    // a finer level's buckets at most this share of a coarser one's

/// The gaps of `s` and the one between it and `prev` (if any) that reach the grid of `p`.
void add_gaps(const Plan& p, const FileSummary* prev, const FileSummary& s, std::vector<Gap>& gaps) {
  const double end = p.end();
  if (prev && *s.first_t - *prev->last_t > kGapSeconds && *s.first_t > p.origin() && *prev->last_t < end) {
    gaps.push_back({*prev->last_t, *s.first_t});
  }
  for (const Gap& g : s.gaps) {
    if (g.to > p.origin() && g.from < end) gaps.push_back(g);
  }
}

/// Merges the cells of one signal of a file whose first cell of the level
/// lies `base` cells after the grid's origin.
void merge_signal(const Plan& p, int64_t base, const SignalCells& sig, std::map<std::string, MergedSignal>& out) {
  const CellRuns& cells = sig.levels[p.level];
  // Cells before the origin or past the last bucket are left out.
  const int64_t from = std::max<int64_t>(0, -base);
  const int64_t to =
      std::min<int64_t>(static_cast<int64_t>(cells.size()), static_cast<int64_t>(p.buckets) * p.k - base);
  if (from >= to) return;
  MergedSignal& o = out[sig.name];
  if (o.buckets.empty()) o.buckets.resize(p.buckets);
  if (sig.kind == SignalSeries::Kind::Range) o.kind = sig.kind;
  // A run of equal cells is merged cell by cell, in order: the sums are of floating point.
  cells.for_each_run(static_cast<size_t>(from), static_cast<size_t>(to),
                     [&](size_t first, size_t count, const Bucket& cell) {
                       if (!cell.covered && cell.records == 0) return;
                       const int64_t at = static_cast<int64_t>(first) + base;  // >= 0: first >= from
                       auto b = static_cast<size_t>(at / p.k);
                       int64_t in = at % p.k;  // cells of bucket b before this one
                       for (size_t n = 0; n < count; ++n) {
                         o.buckets[b].merge(cell);
                         if (++in == p.k) {
                           in = 0;
                           ++b;
                         }
                       }
                       o.records += static_cast<uint64_t>(cell.records) * count;
                       o.any = true;
                     });
}

}  // namespace

std::optional<Plan> plan_for(double since, double until, size_t points, size_t finest) {
  const double want = (until - since) / static_cast<double>(points);
  if (want < level_width(finest)) return std::nullopt;  // finer than every level: the records are read
  std::optional<Plan> best;
  for (size_t l = kLevels; l-- > finest;) {
    const double w = level_width(l);
    // A level whose cells are wider than asked still serves when they fit:
    // it gives the same buckets as a finer one from fewer cells.
    for (auto k = std::max<int64_t>(1, static_cast<int64_t>(want / w));; ++k) {
      const double width = w * static_cast<double>(k);
      const auto origin_bucket = static_cast<int64_t>(std::floor(since / width));
      const double origin = static_cast<double>(origin_bucket) * width;
      const auto n = static_cast<size_t>(std::ceil((until - origin) / width));
      if (n > points) continue;
      const Plan plan{l, k, origin_bucket * k, std::max<size_t>(n, 1)};
      if (!best || plan.width() < kFinerBy * best->width()) best = plan;
      break;
    }
  }
  return best;
}

void SummaryMerge::add(std::shared_ptr<const FileSummary> s) {
  add_gaps(plan_, last_.get(), *s, gaps_);
  const int64_t base = s->first_cell[plan_.level] - plan_.origin_cell;
  for (const SignalCells& sig : s->signals) {
    if (wanted_.name(sig.name)) merge_signal(plan_, base, sig, out_);
  }
  if (!first_t_) first_t_ = s->first_t;
  last_ = std::move(s);
}

}  // namespace tidemark::trend::serve
