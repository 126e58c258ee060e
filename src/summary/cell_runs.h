#pragma once
// One signal's cells of one summary level, kept small and exact. Cells that
// follow each other and are equal in every field, bit for bit, are kept once
// with the index of the first (a run): a value held for minutes, or a
// stretch with no record, costs one run however many cells it spans.
//
// A run takes 48 bytes where a Bucket takes 72: min, max, wsum and
// end_value as they are; dur as a float and end_start as a count of 2^-22 s
// from the start of the run's first cell (the times of a history since 1970
// are multiples of 2^-22 s until 2038, and coarser after); covered and
// records in one word. A cell that this narrow form would not give back bit
// for bit (checked on append: samples that cover no time, with psum and
// pcount; a dur or an end_start that does not fit; records of 2^29 or more)
// keeps those fields in a side table instead. So reading gives back every
// cell exactly as it was appended, and merging the cells read equals
// merging the cells appended.
//
// Cells are appended in order and read forward from any index (a binary
// search finds the run). At most 2^32 - 1 cells (a summary level never
// comes near: that many cells would not fit in memory as Buckets first);
// more is fatal. Not thread-safe for writes; const reads may run at once.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "summary/byte_io.h"
#include "trend/bucket.h"

namespace tidemark::trend::serve {

class CellRuns {
 public:
  /// Cell i starts at (first_cell + i) x width seconds.
  explicit CellRuns(int64_t first_cell = 0, double width = 1) : first_cell_(first_cell), width_(width) {}

  /// Appends `count` cells equal to `cell`.
  void append(const Bucket& cell, size_t count = 1);

  /// Grows with empty cells (Bucket{}) or drops cells from the end.
  void resize(size_t n);

  /// Releases what the vectors hold beyond their size.
  void shrink_to_fit();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  /// The runs kept, and the bytes they take (capacity of every vector).
  size_t runs() const { return runs_.size(); }
  size_t bytes() const { return runs_.capacity() * sizeof(Run) + extras_.capacity() * sizeof(Extra); }

  /// The level as bytes (byte_io.h), field by field (all minima, then all
  /// maxima, ...: alike values side by side compress well), and back. load()
  /// gives nothing for bytes that are not a level save() wrote: the runs
  /// out of order, an extra where no tag says so, a count that does not add
  /// up.
  void save(ByteWriter& out) const;
  static std::optional<CellRuns> load(ByteReader& in);

  /// The cell `i` (< size()).
  Bucket at(size_t i) const;

  /// Calls fn(first, count, cell) for each run that meets [from, to), in
  /// order, cut to that range: cells first .. first + count - 1 all equal
  /// `cell`.
  template <class Fn>
  void for_each_run(size_t from, size_t to, Fn&& fn) const {
    if (to > size_) to = size_;
    if (from >= to) return;
    size_t r = from == 0 ? 0 : run_of(from);
    size_t e = r == 0 ? 0 : extra_at_or_after(r);
    for (; r < runs_.size() && runs_[r].first < to; ++r) {
      const size_t first = runs_[r].first;
      const size_t end = r + 1 < runs_.size() ? runs_[r + 1].first : size_;
      const size_t lo = first > from ? first : from;
      const size_t hi = end < to ? end : to;
      const Extra* x = nullptr;
      if (runs_[r].tag & kExtra) x = &extras_[e++];
      fn(lo, hi - lo, expand(runs_[r], x, start_of(first)));
    }
  }

  /// Calls fn(index, cell) for each cell of [from, to), in order.
  template <class Fn>
  void for_each(size_t from, size_t to, Fn&& fn) const {
    for_each_run(from, to, [&](size_t first, size_t count, const Bucket& cell) {
      for (size_t i = first; i < first + count; ++i) fn(i, cell);
    });
  }

 private:
  static constexpr uint32_t kCovered = 1u << 31;
  static constexpr uint32_t kExtra = 1u << 30;      // psum, pcount, records, dur, end_start are in extras_
  static constexpr uint32_t kNoEnd = 1u << 29;      // end_start is -infinity (no span)
  static constexpr uint32_t kRecords = kNoEnd - 1;  // records, when not in extras_
  static constexpr double kEndUnit = 0x1p-22;       // end_off counts these seconds

  struct Run {
    double min, max, wsum, end_value;
    float dur;
    int32_t end_off;  // end_start - the first cell's start, in 2^-kEndBits s
    uint32_t first;   // index of the run's first cell
    uint32_t tag;     // kCovered | kExtra | kNoEnd | records
  };
  struct Extra {
    uint32_t run;  // index into runs_
    uint32_t pcount;
    uint32_t records;
    double psum, dur, end_start;
  };

  double start_of(size_t i) const { return static_cast<double>(first_cell_ + static_cast<int64_t>(i)) * width_; }
  static Bucket expand(const Run& r, const Extra* x, double start) {
    Bucket b;
    b.min = r.min;
    b.max = r.max;
    b.wsum = r.wsum;
    b.end_value = r.end_value;
    b.covered = (r.tag & kCovered) != 0;
    if (x) {
      b.psum = x->psum;
      b.pcount = x->pcount;
      b.records = x->records;
      b.dur = x->dur;
      b.end_start = x->end_start;
    } else {
      b.records = r.tag & kRecords;
      b.dur = static_cast<double>(r.dur);
      b.end_start = (r.tag & kNoEnd) ? -std::numeric_limits<double>::infinity()
                                     : start + static_cast<double>(r.end_off) * kEndUnit;
    }
    return b;
  }
  size_t run_of(size_t i) const;             // the run holding cell i
  size_t extra_at_or_after(size_t r) const;  // the first extra of run r or a later one
  Bucket last() const;

  int64_t first_cell_;
  double width_;
  std::vector<Run> runs_;      // by first
  std::vector<Extra> extras_;  // by run
  size_t size_ = 0;
};

/// True when every field of `a` and `b` holds the same bits.
bool same_cell(const Bucket& a, const Bucket& b);

}  // namespace tidemark::trend::serve
