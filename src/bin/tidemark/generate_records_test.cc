#include "generate_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tidemark {
namespace {

using qellibsh::LibShItemRawValue;
using V = LibShItemRawValue;

struct RangeCase {
  const char* name;
  // State before the step: range [min, max] with `sum`/`count`, band, timeout, t_prev.
  V min, max;
  double sum;
  uint32_t count;
  V band_low, band_high;
  double timeout;
  std::optional<double> t_prev;
  // The step.
  V v;
  double t;
  bool forced;
  // Expected record (reason), or none.
  std::optional<RangeReason> reason;
  // Expected state after the step.
  V band_low_after, band_high_after;
  double timeout_after;
  V min_after, max_after;
  uint32_t count_after;
  std::optional<double> t_prev_after;
};

SignalStats stats_of(const RangeCase& c) {
  SignalStats s(c.min);
  s.min = c.min;
  s.max = c.max;
  s.sum = c.sum;
  s.count = c.count;
  s.band_low = c.band_low;
  s.band_high = c.band_high;
  s.timeout = c.timeout;
  s.t_prev = c.t_prev;
  return s;
}

// After a stall (the range before ended at its last sample) the next sample
// starts a range without ending one; a sample outside the band widens it and
// shortens the timeout, and a forced cut ends the range of that one sample.
TEST(RangeStep, AfterAStallTheNextSampleStartsARange) {
  const V l2 = V::Long(2), l3 = V::Long(3), l5 = V::Long(5), l6 = V::Long(6);
  struct Case {
    const char* name;
    V v;
    bool forced;
    bool record;
    V band_high_after;
    double timeout_after;
  };
  const Case cases[] = {
      {"inside the band", l3, false, false, l5, 0.4},
      {"above the band", l6, false, false, l6, 0.1},
      {"forced", l3, true, true, l3, 0.4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalStats s(l2);
    s.band_low = l2;
    s.band_high = l5;
    s.timeout = 0.4;
    s.t_prev = 10.0;
    s.range_empty = true;
    const auto r = range_step("IORSH_AI_1", s, c.v, 30.0, c.forced);
    ASSERT_EQ(r.has_value(), c.record);
    if (r) {
      EXPECT_EQ(r->reason, RangeReason::Forced);
      EXPECT_EQ(r->min, to_record_num(c.v));
      EXPECT_EQ(r->max, to_record_num(c.v));
      EXPECT_EQ(r->t_prev, 30.0);
      EXPECT_EQ(r->t, 30.0);
    }
    EXPECT_FALSE(s.range_empty);
    EXPECT_EQ(s.min, c.v);
    EXPECT_EQ(s.max, c.v);
    EXPECT_EQ(s.count, 1u);
    EXPECT_EQ(s.t_prev, 30.0);
    EXPECT_EQ(s.band_high, c.band_high_after);
    EXPECT_EQ(s.timeout, c.timeout_after);
  }
}

TEST(RangeStep, Branches) {
  const V l2 = V::Long(2), l3 = V::Long(3), l4 = V::Long(4), l5 = V::Long(5), l1 = V::Long(1), l6 = V::Long(6);
  const RangeCase cases[] = {
      // Forced wins over everything; the band becomes the range's extremes, the timeout stays.
      {"forced", l3, l4, 7, 2, l2, l5, 0.4, 10.0, l6, 20.0, true, RangeReason::Forced, l3, l4, 0.4, l6, l6, 1, 20.0},
      {"forced without t_prev", l3, l3, 3,   1,  l3, l3, 0.1, std::nullopt, l3, 1.0, true,
       RangeReason::Forced,     l3, l3, 0.1, l3, l3, 1,  1.0},
      // Below the band: only band_low moves, timeout back to 0.1.
      {"under_min",           l3, l4, 7,   2,  l2, l5, 6.4,  10.0, l1, 10.05, false,
       RangeReason::UnderMin, l1, l5, 0.1, l1, l1, 1,  10.05},
      {"above the band",     l3, l4, 7,   2,  l2, l5, 6.4,  10.0, l6, 10.05, false,
       RangeReason::OverMax, l2, l6, 0.1, l6, l6, 1,  10.05},
      // Strict comparisons: the band edges are inside.
      {"equal to band_low", l3, l4, 7,   2,  l2, l5, 0.1, 10.0, l2, 10.05, false,
       std::nullopt,        l2, l5, 0.1, l2, l4, 3,  10.0},
      {"equal to band_high", l3, l4, 7,   2,  l2, l5, 0.1, 10.0, l5, 10.05, false,
       std::nullopt,         l2, l5, 0.1, l3, l5, 3,  10.0},
      // Timeout: strictly longer than the timeout; doubles, capped at 10.
      {"timeout", l3, l4,  7,  2,  l2, l5,   0.2, 10.0, l3, 10.25, false, RangeReason::Timeout,
       l3,        l4, 0.4, l3, l3, 1,  10.25},
      {"exactly the timeout", l3, l4, 7,   2,  l2, l5, 0.5, 10.0, l3, 10.5, false,
       std::nullopt,          l2, l5, 0.5, l3, l4, 3,  10.0},
      {"timeout capped",     l3, l4, 7,    2,  l2, l5, 6.4, 10.0, l3, 16.5, false,
       RangeReason::Timeout, l3, l4, 10.0, l3, l3, 1,  16.5},
      {"timeout stays at 10", l3, l4, 7,    2,  l2, l5, 10.0, 10.0, l3, 20.5, false,
       RangeReason::Timeout,  l3, l4, 10.0, l3, l3, 1,  20.5},
      // Without t_prev the range counts from time 0.
      {"timeout without t_prev", l3, l3, 3,   1,  l3, l3, 0.1, std::nullopt, l3, 1.0, false,
       RangeReason::Timeout,     l3, l3, 0.2, l3, l3, 1,  1.0},
      // A different variant orders by variant: Word below Long, Double above.
      {"word is below a long band",
       l3,
       l4,
       7,
       2,
       l2,
       l5,
       0.1,
       10.0,
       V::Word(9),
       10.05,
       false,
       RangeReason::UnderMin,
       V::Word(9),
       l5,
       0.1,
       V::Word(9),
       V::Word(9),
       1,
       10.05},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignalStats s = stats_of(c);
    const auto r = range_step("IORSH_AI_1", s, c.v, c.t, c.forced);
    ASSERT_EQ(r.has_value(), c.reason.has_value());
    if (r) {
      EXPECT_EQ(r->reason, *c.reason);
      EXPECT_EQ(r->k, "IORSH_AI_1");
      EXPECT_EQ(r->type_, RangeType::RangeInteger);
      // Built from the state before the step.
      EXPECT_EQ(r->min, to_record_num(c.min));
      EXPECT_EQ(r->max, to_record_num(c.max));
      EXPECT_DOUBLE_EQ(r->avg, c.sum / c.count);
      EXPECT_EQ(r->t, c.t);
      EXPECT_EQ(r->t_prev, c.t_prev);
    }
    EXPECT_EQ(s.band_low, c.band_low_after);
    EXPECT_EQ(s.band_high, c.band_high_after);
    EXPECT_EQ(s.timeout, c.timeout_after);
    EXPECT_EQ(s.min, c.min_after);
    EXPECT_EQ(s.max, c.max_after);
    EXPECT_EQ(s.count, c.count_after);
    EXPECT_EQ(s.t_prev, c.t_prev_after);
  }
}

TEST(RangeStep, NanNeverLeavesTheBandButSpoilsTheAverage) {
  SignalStats s(V::Double(1.0));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(range_step("IORSH_AI_1", s, V::Double(nan), 0.05, false));
  EXPECT_EQ(s.min, V::Double(1.0));
  EXPECT_EQ(s.max, V::Double(1.0));
  const auto r = range_step("IORSH_AI_1", s, V::Double(1.0), 0.2, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, RangeReason::Timeout);
  EXPECT_EQ(r->type_, RangeType::RangeFloat);
  EXPECT_TRUE(std::isnan(r->avg));
}

TEST(RangeStep, IntegerAverageIsAFloat) {
  SignalStats s(V::Byte(1));
  s.band_high = V::Byte(2);
  EXPECT_FALSE(range_step("IORSH_AI_1", s, V::Byte(2), 0.05, false));
  const auto r = range_step("IORSH_AI_1", s, V::Byte(2), 0.06, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->min, RecordNum::Int(1));
  EXPECT_EQ(r->max, RecordNum::Int(2));
  EXPECT_EQ(r->avg, 1.5);
}

// A constant signal sampled every 10 ms: after the first forced cut, ranges
// end by timeout after slightly more than 0.1, 0.2, ... 6.4 s, then every
// slightly more than 10 s.
TEST(RangeStep, ConstantSignalTimeoutsDouble) {
  SignalStats s(V::Double(5.0));
  std::vector<double> lengths;
  for (int i = 0; i <= 6000; ++i) {
    const double t = 1000.0 + i * 0.01;
    if (auto r = range_step("IORSH_AI_1", s, V::Double(5.0), t, i == 0)) {
      if (r->reason == RangeReason::Timeout) lengths.push_back(r->t - *r->t_prev);
    }
  }
  const double expected[] = {0.1, 0.2, 0.4, 0.8, 1.6, 3.2, 6.4, 10.0, 10.0, 10.0, 10.0};
  ASSERT_GE(lengths.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_GT(lengths[i], expected[i]) << i;
    EXPECT_LT(lengths[i], expected[i] + 0.0151) << i;
  }
}

TEST(ValueStep, ForcedChangeAndNothing) {
  SignalStats s(V::Word(-1));
  // First record of the run: no v_prev, no t_prev.
  auto r = value_step("MEMSH_G_Operation", s, V::Word(-1), 1.5, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type_, ValueType::ValueInteger);
  EXPECT_EQ(r->reason, ValueReason::Forced);
  EXPECT_EQ(r->v, RecordNum::Int(-1));
  EXPECT_EQ(r->v_prev, std::nullopt);
  EXPECT_EQ(r->t_prev, std::nullopt);
  EXPECT_EQ(s.t_prev, 1.5);
  s.v_prev = V::Word(-1);
  EXPECT_FALSE(value_step("MEMSH_G_Operation", s, V::Word(-1), 1.6, false));
  EXPECT_EQ(s.t_prev, 1.5);
  // A Long of the same number is a different value.
  r = value_step("MEMSH_G_Operation", s, V::Long(-1), 1.7, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, ValueReason::Change);
  EXPECT_EQ(r->v_prev, RecordNum::Int(-1));
  EXPECT_EQ(r->t_prev, 1.5);
  EXPECT_EQ(s.t_prev, 1.7);
  // Without v_prev any value is a change.
  SignalStats fresh(V::Byte(255));
  r = value_step("IORSH_DI_1", fresh, V::Byte(255), 2.0, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, ValueReason::Change);
  EXPECT_EQ(r->v, RecordNum::Int(255));
}

TEST(ValueStep, NanIsAChangeEveryTime) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  SignalStats s(V::Double(nan));
  s.v_prev = V::Double(nan);
  for (int i = 0; i < 3; ++i) {
    const auto r = value_step("IORSH_X", s, V::Double(nan), i, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type_, ValueType::ValueFloat);
    EXPECT_EQ(r->reason, ValueReason::Change);
  }
}

TEST(MyMin, SmallerOfTwo) {
  EXPECT_EQ(my_min(12.8, 10.0), 10.0);
  EXPECT_EQ(my_min(0.2, 10.0), 0.2);
}

}  // namespace
}  // namespace tidemark
