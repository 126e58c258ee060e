/*
 * Feeds hand-made records through a TrendBuilder and compares every cell of the resulting interval
 * tables with values worked out by hand. A second test checks how the cell width is derived from
 * the edges and how statistic names are parsed.
 */
#include "trend/interval_table.h"

#include <gtest/gtest.h>

#include "support/history.h"

namespace tidemark::trend {
namespace {

using testing::footer_at;
using testing::header_at;
using testing::range_at;
using testing::value_at;

Record range(double t0, double t1, double lo, double hi, double mean) {
  Record r = range_at(t1, lo, hi, "R", t0);
  std::get<RangeRecord>(r).avg = mean;
  return r;
}

// Two files with a pause between them, and an interval after the history:
// each statistic of each interval, worked out by hand.
TEST(IntervalTable, EachStatisticOfEachIntervalLeavesOutTheTimeNotSampled) {
  // The first file ends at 90 and the next starts at 100, so the interval from 60 to 120 has 50
  // sampled seconds and its means divide by 50, not 60.
  const std::vector<Record> records = {
      header_at(0, {"R", "V"}), value_at(0, 0, "V"), range(0, 30, 0, 2, 1),      value_at(30, 10, "V"),
      range(30, 90, 2, 9, 3),   footer_at(90),       header_at(100, {"R", "V"}), value_at(100, 5, "V"),
      range(100, 120, 4, 4, 4), footer_at(120)};
  const std::vector<double> edges = {0, 60, 120, 180};
  TrendOptions options;
  options.since = 0;
  options.until = 180;
  options.cell_width = cell_width_for(edges, 60);
  options.cell_origin = 0;
  ASSERT_EQ(options.cell_width, 60);
  TrendBuilder builder(options);
  for (const Record& r : records) builder.add(r);
  const Trend trend = builder.finish(180);

  using V = std::vector<std::vector<std::optional<double>>>;
  const std::optional<double> none;
  // The range from 30 to 90 counts in both of the first two intervals: its maximum 9 shows in
  // each, and its mean 3 weighs 30 seconds in each.
  const struct {
    IntervalStat stat;
    V want;  // [interval][R, V]
  } cases[] = {
      {IntervalStat::kMean, V{{2.0, 5.0}, {(3 * 30 + 4 * 20) / 50.0, (10 * 30 + 5 * 20) / 50.0}, {none, none}}},
      {IntervalStat::kMin, V{{0.0, 0.0}, {2.0, 5.0}, {none, none}}},
      {IntervalStat::kMax, V{{9.0, 10.0}, {9.0, 10.0}, {none, none}}},
      {IntervalStat::kLast, V{{3.0, 10.0}, {4.0, 5.0}, {none, none}}},
  };
  for (const auto& c : cases) {
    // interval_table takes the trend by value and fits its own copy, so each statistic starts from
    // the same data.
    const IntervalTable table = interval_table(trend, edges, c.stat);
    EXPECT_EQ(table.starts, (std::vector<double>{0, 60, 120}));
    EXPECT_EQ(table.names, (std::vector<std::string>{"R", "V"}));
    EXPECT_EQ(table.values, c.want) << static_cast<int>(c.stat);
  }
}

TEST(IntervalTable, CellsDivideTheIntervalAndTheHour) {
  EXPECT_EQ(cell_width_for({0, 60, 120}, 60), 60);
  // The long day is 90000 seconds, which is 25 cells of gcd(86400, 3600) = 3600.
  EXPECT_EQ(cell_width_for({0, 86400 + 3600, 2 * 86400 + 3600}, 86400), 3600);  // a 25-hour day
  EXPECT_EQ(cell_width_for({0, 420, 840}, 420), 60);                            // 7 minutes
  // The edge at 1800 lies half a cell in, so no width is given.
  EXPECT_EQ(cell_width_for({0, 1800, 3600}, 3600), std::nullopt);               // a half-hour shift
  EXPECT_EQ(parse_interval_stat("last"), IntervalStat::kLast);
  EXPECT_EQ(parse_interval_stat("median"), std::nullopt);
}

}  // namespace
}  // namespace tidemark::trend
