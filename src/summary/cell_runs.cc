#include "summary/cell_runs.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "logging/panic.h"

namespace tidemark::trend::serve {

namespace {

bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

}  // namespace

bool same_cell(const Bucket& a, const Bucket& b) {
  return same_bits(a.min, b.min) && same_bits(a.max, b.max) && same_bits(a.wsum, b.wsum) && same_bits(a.dur, b.dur) &&
         same_bits(a.psum, b.psum) && a.pcount == b.pcount && a.records == b.records && a.covered == b.covered &&
         same_bits(a.end_value, b.end_value) && same_bits(a.end_start, b.end_start);
}

static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

size_t CellRuns::run_of(size_t i) const {
  const auto it = std::upper_bound(runs_.begin(), runs_.end(), i, [](size_t v, const Run& r) { return v < r.first; });
  return static_cast<size_t>(it - runs_.begin()) - 1;
}

size_t CellRuns::extra_at_or_after(size_t r) const {
  const auto it =
      std::lower_bound(extras_.begin(), extras_.end(), r, [](const Extra& x, size_t v) { return x.run < v; });
  return static_cast<size_t>(it - extras_.begin());
}

Bucket CellRuns::last() const {
  const Run& r = runs_.back();
  return expand(r, (r.tag & kExtra) ? &extras_.back() : nullptr, start_of(r.first));
}

void CellRuns::append(const Bucket& cell, size_t count) {
  if (count == 0) return;
  if (count > std::numeric_limits<uint32_t>::max() - size_) {
    TM_PANIC("a summary level of more than {} cells", std::numeric_limits<uint32_t>::max());
  }
  // Most cells differ from the last run in a value: no need to expand it then.
  if (!runs_.empty() && same_bits(runs_.back().wsum, cell.wsum) && same_bits(runs_.back().min, cell.min) &&
      same_bits(runs_.back().max, cell.max) && same_bits(runs_.back().end_value, cell.end_value) &&
      same_cell(last(), cell)) {
    size_ += count;
    return;
  }
  const auto first = static_cast<uint32_t>(size_);
  Run r{cell.min, cell.max, cell.wsum, cell.end_value, 0, 0, first, cell.covered ? kCovered : 0};
  // The narrow form, when it gives the cell back bit for bit.
  bool narrow = cell.pcount == 0 && same_bits(cell.psum, 0.0) && cell.records <= kRecords && cell.dur >= 0 &&
                cell.dur <= std::numeric_limits<float>::max();
  if (narrow) {
    r.dur = static_cast<float>(cell.dur);
    r.tag |= cell.records;
    if (cell.end_start == -std::numeric_limits<double>::infinity()) {
      r.tag |= kNoEnd;
    } else {
      const double off = (cell.end_start - start_of(first)) / kEndUnit;
      narrow = std::fabs(off) < 0x1p31 && off == std::nearbyint(off);  // false for NaN too
      if (narrow) r.end_off = static_cast<int32_t>(off);
    }
  }
  if (!narrow || !same_cell(expand(r, nullptr, start_of(first)), cell)) {
    r.dur = 0;
    r.end_off = 0;
    r.tag = (cell.covered ? kCovered : 0) | kExtra;
    extras_.push_back(
        Extra{static_cast<uint32_t>(runs_.size()), cell.pcount, cell.records, cell.psum, cell.dur, cell.end_start});
  }
  runs_.push_back(r);
  size_ += count;
}

void CellRuns::resize(size_t n) {
  if (n >= size_) {
    append(Bucket{}, n - size_);
    return;
  }
  const size_t keep = n == 0 ? 0 : run_of(n - 1) + 1;  // the runs that hold a cell below n
  runs_.resize(keep);
  while (!extras_.empty() && extras_.back().run >= keep) extras_.pop_back();
  size_ = n;
}

void CellRuns::shrink_to_fit() {
  runs_.shrink_to_fit();
  extras_.shrink_to_fit();
}

Bucket CellRuns::at(size_t i) const {
  if (i >= size_) TM_PANIC("cell {} of a level of {}", i, size_);
  Bucket out;
  for_each_run(i, i + 1, [&](size_t, size_t, const Bucket& cell) { out = cell; });
  return out;
}

}  // namespace tidemark::trend::serve
