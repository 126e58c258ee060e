#include "summary/view_plan.h"

#include <gtest/gtest.h>

namespace tidemark::trend::serve {
namespace {

// The level a view is drawn from: the narrowest buckets within the points
// asked, but a finer level (4 to 10 times the cells to read) only for
// buckets at least a quarter narrower.
TEST(PlanFor, TakesAFinerLevelOnlyForBucketsAQuarterNarrower) {
  const double day = 1799107200;  // a midnight, so that every level's cells align with it
  const struct {
    const char* what;
    double span;
    size_t points;
    size_t level;
    double width;
  } cases[] = {
      // 1 s cells would give 104 s buckets: not worth 60 times the cells of 120 s.
      {"a day at 300 signals' 833 points", 86400, 833, 3, 120},
      // 60 s buckets from 60 s cells, not from six of 10 s each.
      {"a day at 1500 points", 86400, 1500, 3, 60},
      // 1 s cells give 26 s buckets, 10 s cells 30 s.
      {"6 hours at 833 points", 6 * 3600, 833, 2, 30},
      // 120 s from 60 s cells would halve the points: 10 s cells give 70 s.
      {"61 s a point", 61 * 1000, 1000, 2, 70},
      {"an hour at 1500 points", 3600, 1500, 1, 3},
      {"a week at 1500 points", 7 * 86400, 1500, 3, 420},
      {"30 days at 1500 points", 30 * 86400, 1500, 4, 1800},
  };
  for (const auto& c : cases) {
    const std::optional<Plan> p = plan_for(day, day + c.span, c.points, kFinishedLevel);
    ASSERT_TRUE(p) << c.what;
    EXPECT_EQ(p->level, c.level) << c.what;
    EXPECT_DOUBLE_EQ(p->width(), c.width) << c.what;
    EXPECT_LE(p->buckets, c.points) << c.what;
  }
  // Finer than the finest level held: no plan (the records are read).
  EXPECT_FALSE(plan_for(day, day + 300, 1500, kFinishedLevel));
  EXPECT_TRUE(plan_for(day, day + 300, 1000, 0));
}

}  // namespace
}  // namespace tidemark::trend::serve
