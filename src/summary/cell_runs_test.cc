// CellRuns against the plain vector of Buckets it stands for: every cell
// read back holds the same bits, and merging the cells of any [from, to)
// into output buckets of k cells gives the same buckets, bit for bit, as
// merging the vector's cells one by one (the merge loop of the trend server).

#include "summary/cell_runs.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tidemark::trend::serve {
namespace {

/// A cell covered by one span of `seconds` (a sample when 0) holding `v`.
Bucket cell(double v, double t0, double seconds = 1.0 / 3) {
  Bucket b;
  b.cover(Span{t0, t0 + seconds, v - 0.25, v + 0.5, v, t0 + seconds, 1}, seconds);
  b.records = 1;
  return b;
}

/// Two spans: three records, a mean that is no round number.
Bucket busy(double v, double t0) {
  Bucket b = cell(v, t0, 0.1);
  b.cover(Span{t0 + 0.1, t0 + 0.7, v, v + 0.1, v + 0.1 / 3, t0 + 0.7, 2}, 0.6);
  b.records = 3;
  return b;
}

/// A second from `t0` wholly covered by two spans, as a busy signal's cell
/// in a history of today: times are multiples of 2^-22 s.
constexpr double kToday = 1797000000;
Bucket full(double v, double t0) {
  Bucket b = cell(v, t0 - 0.5, 0.75);
  b.dur = 0.25;
  b.wsum = v * 0.25;
  b.cover(Span{t0 + 0.25, t0 + 1.5, v - 1, v + 0.1, v + 0.1 / 3, t0 + 1.5, 2}, 0.75);
  b.records = 5;
  return b;
}

std::vector<Bucket> repeat(const Bucket& b, size_t n) { return std::vector<Bucket>(n, b); }

std::vector<Bucket> concat(std::initializer_list<std::vector<Bucket>> parts) {
  std::vector<Bucket> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Case {
  std::string name;
  std::vector<Bucket> cells;
  size_t max_runs;  // the runs the cells take at most
};

std::vector<Case> cases() {
  Bucket sample;  // samples that cover no time: psum and pcount
  sample.cover(Span{5, 5, 2, 2, 2, 5, 1}, 0);
  sample.cover(Span{5.5, 5.5, 3, 3, 3, 5.5, 1}, 0);
  sample.records = 2;
  Bucket negative_zero = cell(0, 3);  // psum of -0.0: other bits than an empty psum
  negative_zero.psum = -0.0;
  Bucket many = busy(7, 9);  // a records count that does not fit the run's word
  many.records = std::numeric_limits<uint32_t>::max();
  Bucket not_covered_but_counted;  // records of a cell no span reached
  not_covered_but_counted.records = 4;
  Bucket nan = cell(std::numeric_limits<double>::quiet_NaN(), 4);

  std::vector<Bucket> alternating;
  for (int i = 0; i < 40; ++i) alternating.push_back(i % 2 ? cell(1, 0) : cell(2, 0));
  std::vector<Bucket> busy_cells;
  for (int i = 0; i < 60; ++i) busy_cells.push_back(busy(i * 0.37, 1000 + i));
  std::vector<Bucket> today;
  for (int i = 0; i < 50; ++i) today.push_back(full(i * 0.37, kToday + i));
  std::vector<Bucket> today_with_gaps;  // a held value, a stall, a partial cell
  Bucket partial = full(3, kToday + 30);
  partial.dur = 0.7;  // no float
  Bucket late = full(3, kToday + 31);
  late.end_start = kToday - 1000;  // too far before its cell
  today_with_gaps = concat({repeat(full(2, kToday), 12),
                            repeat(Bucket{}, 5),
                            {full(1, kToday + 17)},
                            {partial},
                            {late},
                            repeat(cell(4, kToday - 7200), 9)});

  return {
      {"empty", {}, 0},
      {"one cell", {cell(1, 0)}, 1},
      {"a constant run", repeat(cell(3.5, 10), 100), 1},
      {"uncovered only", repeat(Bucket{}, 77), 1},
      {"alternating cells", alternating, 40},
      {"busy cells, all different", busy_cells, 60},
      {"runs with uncovered stretches",
       concat({repeat(Bucket{}, 13), repeat(cell(1, 0), 25), repeat(Bucket{}, 9), repeat(cell(2, 40), 31),
               repeat(Bucket{}, 17)}),
       5},
      {"samples kept aside, in runs and between them",
       concat({repeat(sample, 7),
               repeat(cell(1, 0), 5),
               {sample},
               repeat(Bucket{}, 4),
               repeat(sample, 11),
               busy_cells,
               repeat(sample, 3)}),
       6 + 60},
      {"busy cells in a history of today", today, 50},
      {"held values, stalls and odd times in a history of today", today_with_gaps, 6},
      {"fields that differ only in their bits",
       concat({{cell(0, 3)},
               {negative_zero},
               {negative_zero},
               {cell(0, 3)},
               {many},
               {many},
               {busy(7, 9)},
               {not_covered_but_counted},
               repeat(Bucket{}, 3),
               repeat(nan, 4)}),
       8},
  };
}

/// Where the cells start: the narrow form of a run depends on it, the cells
/// read back never do.
struct Geometry {
  int64_t first_cell;
  double width;
};
constexpr Geometry kGeometries[] = {{0, 1}, {static_cast<int64_t>(kToday), 1}, {static_cast<int64_t>(kToday) / 10, 10}};

CellRuns runs_of(const std::vector<Bucket>& cells, Geometry g = kGeometries[1]) {
  CellRuns r(g.first_cell, g.width);
  for (const Bucket& b : cells) r.append(b);
  return r;
}

/// The trend server's merge over [from, to) into buckets of k cells,
/// `shift` cells before the first bucket's start.
struct Merged {
  std::vector<Bucket> buckets;
  uint64_t records = 0;
};

Merged merge_plain(const std::vector<Bucket>& cells, size_t from, size_t to, size_t k, size_t shift) {
  Merged m;
  m.buckets.resize((to + shift) / k + 1);
  for (size_t c = from; c < to; ++c) {
    if (!cells[c].covered && cells[c].records == 0) continue;
    m.buckets[(c + shift) / k].merge(cells[c]);
    m.records += cells[c].records;
  }
  return m;
}

Merged merge_runs(const CellRuns& runs, size_t from, size_t to, size_t k, size_t shift) {
  Merged m;
  m.buckets.resize((to + shift) / k + 1);
  runs.for_each_run(from, to, [&](size_t first, size_t count, const Bucket& cell) {
    if (!cell.covered && cell.records == 0) return;
    for (size_t c = first; c < first + count; ++c) m.buckets[(c + shift) / k].merge(cell);
    m.records += static_cast<uint64_t>(cell.records) * count;
  });
  return m;
}

TEST(CellRuns, ReadsBackEveryCellBitForBit) {
  for (const Case& c : cases()) {
    for (const Geometry& g : kGeometries) {
      const CellRuns runs = runs_of(c.cells, g);
      ASSERT_EQ(runs.size(), c.cells.size()) << c.name;
      EXPECT_LE(runs.runs(), c.max_runs) << c.name;
      for (size_t i = 0; i < c.cells.size(); ++i) EXPECT_TRUE(same_cell(runs.at(i), c.cells[i])) << c.name << " " << i;
      size_t next = 0;
      runs.for_each(0, c.cells.size() + 5, [&](size_t i, const Bucket& b) {
        ASSERT_EQ(i, next++) << c.name;
        EXPECT_TRUE(same_cell(b, c.cells[i])) << c.name << " " << i;
      });
      EXPECT_EQ(next, c.cells.size()) << c.name;
    }
  }
}

TEST(CellRuns, MergesOverAnyRangeEqualThoseOfThePlainCells) {
  for (const Case& c : cases()) {
    const CellRuns runs = runs_of(c.cells);
    const size_t n = c.cells.size();
    for (size_t k : {1u, 2u, 7u}) {
      for (size_t shift : {0u, 3u}) {
        for (size_t from = 0; from <= n; ++from) {
          for (size_t to = from; to <= n; ++to) {
            const Merged want = merge_plain(c.cells, from, to, k, shift);
            const Merged got = merge_runs(runs, from, to, k, shift);
            const std::string at = c.name + " [" + std::to_string(from) + ", " + std::to_string(to) + ") k " +
                                   std::to_string(k) + " shift " + std::to_string(shift);
            ASSERT_EQ(got.records, want.records) << at;
            for (size_t b = 0; b < want.buckets.size(); ++b) {
              ASSERT_TRUE(same_cell(got.buckets[b], want.buckets[b])) << at << " bucket " << b;
            }
          }
        }
      }
    }
  }
}

TEST(CellRuns, ResizeGrowsWithEmptyCellsAndCutsTheEnd) {
  for (const Case& c : cases()) {
    for (size_t n : {size_t{0}, size_t{1}, c.cells.size() / 2, c.cells.size() + 3}) {
      CellRuns runs = runs_of(c.cells);
      std::vector<Bucket> plain = c.cells;
      runs.resize(n);
      plain.resize(n);
      runs.append(busy(1, 2));  // appending goes on from the new end
      plain.push_back(busy(1, 2));
      ASSERT_EQ(runs.size(), plain.size()) << c.name << " " << n;
      for (size_t i = 0; i < plain.size(); ++i)
        EXPECT_TRUE(same_cell(runs.at(i), plain[i])) << c.name << " " << n << " " << i;
    }
  }
}

TEST(CellRuns, AppendsCountedCellsAsOneAndCountsItsBytes) {
  CellRuns runs;
  runs.append(Bucket{}, 1000);
  runs.append(cell(1, 1000, 0.5), 500);
  runs.append(cell(1, 1000, 0.5));
  runs.append(Bucket{}, 0);
  EXPECT_EQ(runs.size(), 1501u);
  EXPECT_EQ(runs.runs(), 2u);
  runs.shrink_to_fit();
  EXPECT_LE(runs.bytes(), 2 * 48u);
  EXPECT_TRUE(same_cell(runs.at(1000), cell(1, 1000, 0.5)));
  EXPECT_TRUE(same_cell(runs.at(999), Bucket{}));
  // A busy level of today: a run per cell, each of 48 bytes.
  CellRuns all_different(static_cast<int64_t>(kToday), 1);
  for (int i = 0; i < 100; ++i) all_different.append(full(i, kToday + i));
  all_different.shrink_to_fit();
  EXPECT_EQ(all_different.runs(), 100u);
  EXPECT_LE(all_different.bytes(), 100 * 48u);
}

}  // namespace
}  // namespace tidemark::trend::serve
