/*
 * Pins the strings that wire_name() and variant_name() give for the record enums, and checks that
 * get_t() returns the time of whichever record kind the variant holds.
 */
#include "record/record.h"

#include <gtest/gtest.h>

namespace tidemark {
namespace {

TEST(Record, WireAndVariantNames) {
  // The decoder compares incoming strings with wire_name() exactly, so changing one of these makes
  // records that carry the old string stop fitting their kind.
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
  // The time 2.5 differs from the previous time 1.0 beside it, so returning t_prev by mistake
  // would fail. These values are exact in binary, so EXPECT_EQ needs no tolerance.
  EXPECT_EQ(get_t(Record(RangeRecord{RangeType::RangeFloat, "k", RecordNum::Int(0), RecordNum::Int(0), 0,
                                     RangeReason::Forced, 2.5, 1.0})),
            2.5);
  EXPECT_EQ(get_t(Record(ValueRecord{ValueType::ValueFloat, "k", RecordNum::Int(0), std::nullopt, ValueReason::Forced,
                                     3.5, 1.0})),
            3.5);
  EXPECT_EQ(get_t(Record(FooterRecord{"footer", 4.5})), 4.5);
}

}  // namespace
}  // namespace tidemark
