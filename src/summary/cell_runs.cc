/*
 * Stores a summary level as runs of bit-identical neighbouring cells. A run records only its first
 * cell and ends where the next run starts, or at size_ for the last one, so lengthening it only
 * raises size_. append() tries a narrow form of each new cell and moves the fields that do not
 * survive it to extras_, which stays in run order. save() writes both lists column by column, and
 * load() checks the ordering that the binary searches rely on before handing the level out.
 */
#include "summary/cell_runs.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "logging/panic.h"

namespace tidemark::trend::serve {

namespace {

// Unlike ==, this makes a NaN equal to itself and tells 0.0 from -0.0, so merging cells loses
// nothing.
bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

}  // namespace

bool same_cell(const Bucket& a, const Bucket& b) {
  return same_bits(a.min, b.min) && same_bits(a.max, b.max) && same_bits(a.wsum, b.wsum) && same_bits(a.dur, b.dur) &&
         same_bits(a.psum, b.psum) && a.pcount == b.pcount && a.records == b.records && a.covered == b.covered &&
         same_bits(a.end_value, b.end_value) && same_bits(a.end_start, b.end_start);
}

// The narrow form keeps dur as a float, and kRunBytes counts it as four bytes.
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

// Finds the first run that starts after `i` and steps back one. With runs starting at 0, 5 and 9,
// cell 7 gives run 1. Needs a run starting at 0, or the step back would wrap.
size_t CellRuns::run_of(size_t i) const {
  const auto it = std::upper_bound(runs_.begin(), runs_.end(), i, [](size_t v, const Run& r) { return v < r.first; });
  return static_cast<size_t>(it - runs_.begin()) - 1;
}

// Returns extras_.size() when neither run `r` nor a later one has an extra.
size_t CellRuns::extra_at_or_after(size_t r) const {
  const auto it =
      std::lower_bound(extras_.begin(), extras_.end(), r, [](const Extra& x, size_t v) { return x.run < v; });
  return static_cast<size_t>(it - extras_.begin());
}

// Needs at least one run. If the last run is tagged kExtra, its extra is the last one, because
// both lists grow together.
Bucket CellRuns::last() const {
  const Run& r = runs_.back();
  return expand(r, (r.tag & kExtra) ? &extras_.back() : nullptr, start_of(r.first));
}

void CellRuns::append(const Bucket& cell, size_t count) {
  if (count == 0) return;
  // size_ stays within 32 bits, so the subtraction cannot wrap, and each cell index fits
  // Run::first.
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
  // The range test on dur comes before this cast because converting a double beyond float's range
  // is undefined; it also turns NaN away.
  if (narrow) {
    r.dur = static_cast<float>(cell.dur);
    // The record count shares tag with the flags, hence the limit of kRecords above.
    r.tag |= cell.records;
    if (cell.end_start == -std::numeric_limits<double>::infinity()) {
      r.tag |= kNoEnd;
    } else {
      // The end is kept as a whole number of kEndUnit steps from the start of the run's first
      // cell: 3 steps fit, 3.5 need an extra.
      const double off = (cell.end_start - start_of(first)) / kEndUnit;
      narrow = std::fabs(off) < 0x1p31 && off == std::nearbyint(off);  // false for NaN too
      if (narrow) r.end_off = static_cast<int32_t>(off);
    }
  }
  // Expanding the run again catches what rounding lost: a dur of 0.5 survives the trip through
  // float, 0.1 does not.
  if (!narrow || !same_cell(expand(r, nullptr, start_of(first)), cell)) {
    r.dur = 0;
    r.end_off = 0;
    r.tag = (cell.covered ? kCovered : 0) | kExtra;
    // Extra::run is the index the run gets from the push_back below, so this must come first.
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
  // n - 1 would wrap for zero. With runs starting at 0, 5 and 9, n = 7 keeps two runs, and the
  // second now holds cells 5 and 6.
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

namespace {

/// Writes `field` of every element of `v`, then reads them back into `v`.
template <class T, class F>
void put_column(ByteWriter& out, const std::vector<T>& v, F T::*field) {
  for (const T& x : v) out.put(x.*field);
}
// `v` must already have its final length, since that decides how many values are read.
template <class T, class F>
void get_column(ByteReader& in, std::vector<T>& v, F T::*field) {
  for (T& x : v) x.*field = in.get<F>();
}

}  // namespace

// The order of counts and columns is the format: load() reads the same sequence, so a change here
// needs the same change there.
void CellRuns::save(ByteWriter& out) const {
  out.put<int64_t>(first_cell_);
  out.put<double>(width_);
  out.put<uint64_t>(size_);
  out.put<uint64_t>(runs_.size());
  out.put<uint64_t>(extras_.size());
  put_column(out, runs_, &Run::min);
  put_column(out, runs_, &Run::max);
  put_column(out, runs_, &Run::wsum);
  put_column(out, runs_, &Run::end_value);
  put_column(out, runs_, &Run::dur);
  put_column(out, runs_, &Run::end_off);
  put_column(out, runs_, &Run::first);
  put_column(out, runs_, &Run::tag);
  put_column(out, extras_, &Extra::run);
  put_column(out, extras_, &Extra::pcount);
  put_column(out, extras_, &Extra::records);
  put_column(out, extras_, &Extra::psum);
  put_column(out, extras_, &Extra::dur);
  put_column(out, extras_, &Extra::end_start);
}

std::optional<CellRuns> CellRuns::load(ByteReader& in) {
  const auto first_cell = in.get<int64_t>();
  const auto width = in.get<double>();
  const auto size = in.get<uint64_t>();
  const auto runs = in.get<uint64_t>();
  const auto extras = in.get<uint64_t>();
  // Counts the bytes cannot hold are refused before any allocation.
  constexpr uint64_t kRunBytes = 4 * 8 + 4 * 4;
  // Two runs and one extra need 2 * 48 + 36 = 132 bytes. The earlier limits on the counts keep
  // this sum from overflowing 64 bits, and !(width > 0) refuses NaN too.
  constexpr uint64_t kExtraBytes = 3 * 4 + 3 * 8;
  if (!in.ok() || size > std::numeric_limits<uint32_t>::max() || runs > size || extras > runs ||
      runs * kRunBytes + extras * kExtraBytes > in.left() || !(width > 0)) {
    return std::nullopt;
  }
  CellRuns c(first_cell, width);
  c.size_ = static_cast<size_t>(size);
  c.runs_.resize(static_cast<size_t>(runs));
  c.extras_.resize(static_cast<size_t>(extras));
  get_column(in, c.runs_, &Run::min);
  get_column(in, c.runs_, &Run::max);
  get_column(in, c.runs_, &Run::wsum);
  get_column(in, c.runs_, &Run::end_value);
  get_column(in, c.runs_, &Run::dur);
  get_column(in, c.runs_, &Run::end_off);
  get_column(in, c.runs_, &Run::first);
  get_column(in, c.runs_, &Run::tag);
  get_column(in, c.extras_, &Extra::run);
  get_column(in, c.extras_, &Extra::pcount);
  get_column(in, c.extras_, &Extra::records);
  get_column(in, c.extras_, &Extra::psum);
  get_column(in, c.extras_, &Extra::dur);
  get_column(in, c.extras_, &Extra::end_start);
  if (!in.ok()) return std::nullopt;
  // The runs start at cell 0, in order, inside the level; the extras belong,
  // in order, to exactly the runs tagged so.
  if ((c.size_ == 0) != c.runs_.empty()) return std::nullopt;
  size_t x = 0;
  for (size_t r = 0; r < c.runs_.size(); ++r) {
    const Run& run = c.runs_[r];
    // Strictly rising starts give each run at least one cell and keep run_of() valid.
    if (r == 0 ? run.first != 0 : run.first <= c.runs_[r - 1].first) return std::nullopt;
    if (run.first >= c.size_) return std::nullopt;
    if (run.tag & kExtra) {
      if (x >= c.extras_.size() || c.extras_[x].run != r) return std::nullopt;
      ++x;
    }
  }
  // A leftover extra belongs to no tagged run, and last() could pair it with the wrong one.
  if (x != c.extras_.size()) return std::nullopt;
  return c;
}

}  // namespace tidemark::trend::serve
