#pragma once
// One signal's cells of one summary level, kept small and exact. Cells that
// follow each other and are equal in every field, bit for bit, are kept once
// with the index of the first (a run): a value held for minutes, or a
// stretch with no record, costs one run however many cells it spans. A run
// keeps min, max, wsum, dur, end_value and end_start as they are, and
// records and covered in one word: 56 bytes where a Bucket takes 72. The
// fields that are zero but in a few cells (psum and pcount, from samples
// that cover no time) and a records count of 2^30 or more go to a side table
// for the runs that need them. Reading gives back every cell bit for bit as
// it was appended, so merging the cells read equals merging the cells
// appended.
//
// Cells are appended in order and read forward from any index (a binary
// search finds the run). At most 2^32 - 1 cells (a summary level never
// comes near: that many cells would not fit in memory as Buckets first);
// more is fatal. Not thread-safe for writes; const reads may run at once.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bucket.h"

namespace tidemark::trend::serve {

class CellRuns {
 public:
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

  /// The cell `i` (< size()).
  Bucket at(size_t i) const;

  /// Calls fn(first, count, cell) for each run that meets [from, to), in
  /// order, cut to that range: cells first .. first + count - 1 all equal
  /// `cell`.
  template <class Fn>
  void for_each_run(size_t from, size_t to, Fn&& fn) const {
    if (to > size_) to = size_;
    if (from >= to) return;
    size_t r = run_of(from);
    size_t e = extra_at_or_after(r);
    for (; r < runs_.size() && runs_[r].first < to; ++r) {
      const size_t first = runs_[r].first;
      const size_t end = r + 1 < runs_.size() ? runs_[r + 1].first : size_;
      const size_t lo = first > from ? first : from;
      const size_t hi = end < to ? end : to;
      const Extra* x = nullptr;
      if (runs_[r].tag & kExtra) x = &extras_[e++];
      fn(lo, hi - lo, expand(runs_[r], x));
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
  static constexpr uint32_t kExtra = 1u << 30;    // psum, pcount and records are in extras_
  static constexpr uint32_t kRecords = kExtra - 1;  // records, when not in extras_

  struct Run {
    double min, max, wsum, dur, end_value, end_start;
    uint32_t first;  // index of the run's first cell
    uint32_t tag;    // kCovered | kExtra | records
  };
  struct Extra {
    uint32_t run;  // index into runs_
    uint32_t pcount;
    uint32_t records;
    double psum;
  };

  static Bucket expand(const Run& r, const Extra* x);
  size_t run_of(size_t i) const;             // the run holding cell i
  size_t extra_at_or_after(size_t r) const;  // the first extra of run r or a later one
  Bucket last() const;

  std::vector<Run> runs_;      // by first
  std::vector<Extra> extras_;  // by run
  size_t size_ = 0;
};

/// True when every field of `a` and `b` holds the same bits.
bool same_cell(const Bucket& a, const Bucket& b);

}  // namespace tidemark::trend::serve
