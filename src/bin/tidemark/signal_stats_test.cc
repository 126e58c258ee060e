// The running state of a signal and the record fields made from its samples.

#include "signal_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace tidemark {
namespace {

using qellibsh::LibShItemRawValue;

// A negative Word shows that the sign survives the conversion to the double sum.
TEST(SignalStats, StartsFromTheFirstValue) {
  const SignalStats s(LibShItemRawValue::Word(-3));
  EXPECT_EQ(s.min, LibShItemRawValue::Word(-3));
  EXPECT_EQ(s.max, LibShItemRawValue::Word(-3));
  EXPECT_EQ(s.band_low, LibShItemRawValue::Word(-3));
  EXPECT_EQ(s.band_high, LibShItemRawValue::Word(-3));
  EXPECT_EQ(s.sum, -3.0);
  EXPECT_EQ(s.count, 1u);
  EXPECT_EQ(s.timeout, 0.1);
  EXPECT_FALSE(s.t_prev);
  EXPECT_FALSE(s.v_prev);
  EXPECT_EQ(s.get_avg(), -3.0);
}

TEST(SignalStats, AverageIsThePlainMeanAndResetStartsOver) {
  SignalStats s(LibShItemRawValue::Byte(1));
  // Only the sum and count change: (1 + 2) / 2 = 1.5.
  s.add_to_avg(LibShItemRawValue::Byte(2));
  EXPECT_EQ(s.count, 2u);
  EXPECT_EQ(s.get_avg(), 1.5);
  // Band and timeout get values that neither construction nor the reset below would produce, so a
  // reset that touched them would show.
  s.band_low = LibShItemRawValue::Byte(0);
  s.timeout = 0.4;
  // 200 is above 127, so a Byte read as signed would give -56 here.
  s.reset(LibShItemRawValue::Byte(200));
  EXPECT_EQ(s.min, LibShItemRawValue::Byte(200));
  EXPECT_EQ(s.max, LibShItemRawValue::Byte(200));
  EXPECT_EQ(s.count, 1u);
  EXPECT_EQ(s.get_avg(), 200.0);
  // reset leaves the band and the timeout alone
  EXPECT_EQ(s.band_low, LibShItemRawValue::Byte(0));
  EXPECT_EQ(s.timeout, 0.4);
}

TEST(MakeRangeRecord, FloatAndIntegerSignals) {
  SignalStats f(LibShItemRawValue::Double(2.5));
  // Set by hand, because add_to_avg leaves the extremes alone; range_step updates them itself.
  f.max = LibShItemRawValue::Double(3.0);
  f.add_to_avg(LibShItemRawValue::Double(3.0));
  f.t_prev = 2.5;
  // The sample 2.8 only selects the float type. It appears in no field, and the mean stays (2.5 +
  // 3.0) / 2 = 2.75, which a double holds exactly.
  const RangeRecord rf =
      make_range_record("IORSH_LastData", LibShItemRawValue::Double(2.8), 62.5, f, RangeReason::Timeout);
  EXPECT_EQ(rf, (RangeRecord{RangeType::RangeFloat, "IORSH_LastData", RecordNum::Float(2.5), RecordNum::Float(3.0),
                             2.75, RangeReason::Timeout, 62.5, 2.5}));

  SignalStats i(LibShItemRawValue::Long(1));
  i.max = LibShItemRawValue::Long(2);
  i.add_to_avg(LibShItemRawValue::Long(2));
  // The sample 5 plays the one that ended the range, so the maximum stays 2. No t_prev was set,
  // and the record carries that absence on as nullopt.
  const RangeRecord ri = make_range_record("IORSH_AI_1", LibShItemRawValue::Long(5), 1.0, i, RangeReason::OverMax);
  EXPECT_EQ(ri, (RangeRecord{RangeType::RangeInteger, "IORSH_AI_1", RecordNum::Int(1), RecordNum::Int(2), 1.5,
                             RangeReason::OverMax, 1.0, std::nullopt}));
  // A Byte widens without sign.
  const SignalStats b(LibShItemRawValue::Byte(255));
  // Read as signed, 255 would come out as -1.
  EXPECT_EQ(make_range_record("k", LibShItemRawValue::Byte(0), 0, b, RangeReason::Forced).min, RecordNum::Int(255));
}

TEST(ToRecordNum, IntegersKeepTheirValueDoublesStayFloats) {
  using V = LibShItemRawValue;
  // The integer rows cover the limits of sign handling: 128 is the first Byte with its top bit
  // set, and -32768 and INT32_MIN are the lowest Word and Long. The rows 7.0 and 3.0 check that a
  // whole-numbered double is still a Float, since the kind decides and not the value.
  const struct {
    V value;
    RecordNum num;
  } cases[] = {
      {V::Byte(255), RecordNum::Int(255)},
      {V::Byte(128), RecordNum::Int(128)},
      {V::Byte(1), RecordNum::Int(1)},
      {V::Word(-1), RecordNum::Int(-1)},
      {V::Word(0x1234), RecordNum::Int(0x1234)},
      {V::Word(-32768), RecordNum::Int(-32768)},
      {V::Long(INT32_MIN), RecordNum::Int(INT32_MIN)},
      {V::Long(0x12345678), RecordNum::Int(0x12345678)},
      {V::Double(-2.5), RecordNum::Float(-2.5)},
      {V::Double(1e300), RecordNum::Float(1e300)},
      {V::Double(7.0), RecordNum::Float(7.0)},
      {V::Double(-0.0), RecordNum::Float(-0.0)},
      {V::Double(3.0), RecordNum::Float(3.0)},
  };
  for (const auto& c : cases) {
    // All rows share one expectation, so the trace names the value that failed.
    SCOPED_TRACE(c.value.to_f64());
    EXPECT_EQ(to_record_num(c.value), c.num);
  }
  // Kept out of the table because NaN compares unequal to itself, so an equality check could not
  // pass.
  EXPECT_TRUE(std::isnan(to_record_num(V::Double(std::numeric_limits<double>::quiet_NaN())).as_float()));
}

}  // namespace
}  // namespace tidemark
