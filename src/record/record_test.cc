#include "record/record.h"

#include <gtest/gtest.h>

#include "qellibsh/raw_value.h"
#include "record/signal_stats.h"

namespace tidemark {
namespace {

using qellibsh::LibShItemRawValue;

TEST(Record, WireAndVariantNames) {
  EXPECT_EQ(wire_name(RangeType::RangeFloat), "range_float");
  EXPECT_EQ(wire_name(RangeType::RangeInteger), "range_integer");
  EXPECT_EQ(wire_name(ValueType::ValueFloat), "value_float");
  EXPECT_EQ(wire_name(ValueType::ValueInteger), "value_integer");
  EXPECT_EQ(wire_name(RangeReason::Forced), "forced");
  EXPECT_EQ(wire_name(RangeReason::UnderMin), "under_min");
  EXPECT_EQ(wire_name(RangeReason::OverMax), "over_max");
  EXPECT_EQ(wire_name(RangeReason::Timeout), "timeout");
  EXPECT_EQ(wire_name(ValueReason::Forced), "forced");
  EXPECT_EQ(wire_name(ValueReason::Change), "change");
  EXPECT_EQ(variant_name(RangeType::RangeInteger), "RangeInteger");
  EXPECT_EQ(variant_name(ValueType::ValueFloat), "ValueFloat");
  EXPECT_EQ(variant_name(RangeReason::UnderMin), "UnderMin");
  EXPECT_EQ(variant_name(RangeReason::Timeout), "Timeout");
  EXPECT_EQ(variant_name(ValueReason::Change), "Change");
}

TEST(Record, GetTOfEveryKind) {
  EXPECT_EQ(get_t(Record(HeaderRecord{"header", 1.5, {}, {}})), 1.5);
  EXPECT_EQ(get_t(Record(RangeRecord{RangeType::RangeFloat, "k", RecordNum::Int(0),
                                     RecordNum::Int(0), 0, RangeReason::Forced, 2.5, 1.0})),
            2.5);
  EXPECT_EQ(get_t(Record(ValueRecord{ValueType::ValueFloat, "k", RecordNum::Int(0), std::nullopt,
                                     ValueReason::Forced, 3.5, 1.0})),
            3.5);
  EXPECT_EQ(get_t(Record(FooterRecord{"footer", 4.5})), 4.5);
}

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
  s.add_to_avg(LibShItemRawValue::Byte(2));
  EXPECT_EQ(s.count, 2u);
  EXPECT_EQ(s.get_avg(), 1.5);
  s.band_low = LibShItemRawValue::Byte(0);
  s.timeout = 0.4;
  s.reset(LibShItemRawValue::Byte(200));
  EXPECT_EQ(s.min, LibShItemRawValue::Byte(200));
  EXPECT_EQ(s.max, LibShItemRawValue::Byte(200));
  EXPECT_EQ(s.count, 1u);
  EXPECT_EQ(s.get_avg(), 200.0);
  // reset leaves the band and the timeout alone
  EXPECT_EQ(s.band_low, LibShItemRawValue::Byte(0));
  EXPECT_EQ(s.timeout, 0.4);
}

TEST(RangeRecordMake, FloatAndIntegerSignals) {
  SignalStats f(LibShItemRawValue::Double(2.5));
  f.max = LibShItemRawValue::Double(3.0);
  f.add_to_avg(LibShItemRawValue::Double(3.0));
  f.t_prev = 2.5;
  const RangeRecord rf =
      RangeRecord::make("IORSH_LastData", LibShItemRawValue::Double(2.8), 62.5, f, RangeReason::Timeout);
  EXPECT_EQ(rf, (RangeRecord{RangeType::RangeFloat, "IORSH_LastData", RecordNum::Float(2.5),
                             RecordNum::Float(3.0), 2.75, RangeReason::Timeout, 62.5, 2.5}));

  SignalStats i(LibShItemRawValue::Long(1));
  i.max = LibShItemRawValue::Long(2);
  i.add_to_avg(LibShItemRawValue::Long(2));
  const RangeRecord ri =
      RangeRecord::make("IORSH_AI_1", LibShItemRawValue::Long(5), 1.0, i, RangeReason::OverMax);
  EXPECT_EQ(ri, (RangeRecord{RangeType::RangeInteger, "IORSH_AI_1", RecordNum::Int(1),
                             RecordNum::Int(2), 1.5, RangeReason::OverMax, 1.0, std::nullopt}));
  // A Byte widens without sign.
  const SignalStats b(LibShItemRawValue::Byte(255));
  EXPECT_EQ(RangeRecord::make("k", LibShItemRawValue::Byte(0), 0, b, RangeReason::Forced).min,
            RecordNum::Int(255));
}

}  // namespace
}  // namespace tidemark
