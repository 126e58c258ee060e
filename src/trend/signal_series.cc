/*
 * Collects one signal's spans and, past a limit, spreads them over grid cells for good. Spans
 * added later go straight into the buckets. The grid comes in with each call, so cell indices stay
 * right only if coarsen() runs at every doubling of its width, before the next add().
 */
#include "trend/signal_series.h"

#include <algorithm>

namespace tidemark::trend {

void SignalSeries::add(const Span& s, const BucketGrid& grid, size_t limit) {
  records_ += s.records;
  if (reduced_) {
    add_to_buckets(s, grid);
    return;
  }
  spans_.push_back(s);
  fit(grid, limit);
}

void SignalSeries::fit(const BucketGrid& grid, size_t limit) {
  if (!reduced_ && spans_.size() > limit) to_buckets(grid);
}

void SignalSeries::to_buckets(const BucketGrid& grid) {
  reduced_ = true;
  for (const Span& s : spans_) add_to_buckets(s, grid);
  std::vector<Span>().swap(spans_);
}

void SignalSeries::add_to_buckets(const Span& s, const BucketGrid& grid) {
  const size_t first = grid.index(s.t0);
  const size_t last = grid.last_index(s.t0, s.t1);
  const size_t rec = grid.index(s.rec_t);
  // The record's time may fall outside the span's own cells, so its cell counts towards the size
  // too.
  const size_t need = std::max({first, last, rec}) + 1;
  if (buckets_.size() < need) buckets_.resize(need);
  if (!(s.t1 > s.t0)) {
    buckets_[first].cover(s, 0);
  } else {
    for (size_t i = first; i <= last; ++i) {
      const double lo = std::max(s.t0, grid.start(i));
      const double hi = std::min(s.t1, grid.start(i + 1));
      // A cell without overlap is skipped, except the first, which takes the span's values even at
      // zero weight.
      if (!(hi > lo) && i != first) continue;
      buckets_[i].cover(s, std::max(hi - lo, 0.0));
    }
  }
  buckets_[rec].records += s.records;
}

void SignalSeries::coarsen() {
  if (!reduced_) return;
  // Rounds up: five buckets give three, the last merged from one alone.
  std::vector<Bucket> merged((buckets_.size() + 1) / 2);
  for (size_t i = 0; i < buckets_.size(); ++i) merged[i / 2].merge(buckets_[i]);
  buckets_ = std::move(merged);
}

SignalSeries SignalSeries::tail(const BucketGrid& grid, size_t first) const {
  SignalSeries out(name_, kind_);
  out.reduced_ = reduced_;
  out.carried_from_ = carried_from_;
  out.records_ = records_;
  if (reduced_) {
    if (first < buckets_.size())
      out.buckets_.assign(buckets_.begin() + static_cast<std::ptrdiff_t>(first), buckets_.end());
    return out;
  }
  const double from = grid.start(first);
  for (Span s : spans_) {
    // A span ending exactly at the cut stays, with zero length.
    if (s.t1 < from) continue;
    s.t0 = std::max(s.t0, from);
    if (s.rec_t < from) s.records = 0;  // its record lies in a cell left out
    out.spans_.push_back(s);
  }
  return out;
}

}  // namespace tidemark::trend
