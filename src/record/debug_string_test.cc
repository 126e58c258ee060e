/*
 * Pins the debug text of records by comparing whole strings. One test goes through the four record
 * kinds with set and empty optionals and with special floats, the other through the escapes inside
 * quoted strings. The records are built by position, so the order of the fields in each struct
 * matters here.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "record/codec.h"

namespace tidemark {
namespace {

TEST(DebugString, EveryKind) {
  EXPECT_EQ(debug_string(ValueRecord{ValueType::ValueInteger, "MEMSH_G_Operation", RecordNum::Int(1), RecordNum::Int(0),
                                     ValueReason::Change, 2.5, std::nullopt}),
            "Value(ValueRecord { type_: ValueInteger, k: \"MEMSH_G_Operation\", v: Int(1), "
            "v_prev: Some(Int(0)), reason: Change, t: 2.5, t_prev: None })");
  // Large and small floats switch to exponent form, while 3.0 keeps its fraction.
  EXPECT_EQ(debug_string(ValueRecord{ValueType::ValueFloat, "x", RecordNum::Float(3.0), std::nullopt,
                                     ValueReason::Forced, 1e16, 1.5e-5}),
            "Value(ValueRecord { type_: ValueFloat, k: \"x\", v: Float(3.0), v_prev: None, "
            "reason: Forced, t: 1e16, t_prev: Some(1.5e-5) })");
  EXPECT_EQ(debug_string(HeaderRecord{"header", 2.5, {"a", "b"}, {}}),
            "Header(HeaderRecord { type_: \"header\", t: 2.5, keys: [\"a\", \"b\"], "
            "aggregated_keys: [] })");
  // The text follows each number's own kind, not type_: a RangeFloat record prints an Int maximum
  // as Int(-7). Negative zero keeps its sign.
  EXPECT_EQ(debug_string(RangeRecord{RangeType::RangeFloat, "IORSH_AI_12", RecordNum::Float(-0.0), RecordNum::Int(-7),
                                     std::nan(""), RangeReason::UnderMin, 62.0, 2.5}),
            "Range(RangeRecord { type_: RangeFloat, k: \"IORSH_AI_12\", min: Float(-0.0), "
            "max: Int(-7), avg: NaN, reason: UnderMin, t: 62.0, t_prev: Some(2.5) })");
  // The t given as the integer 1 is stored as a double and prints as 1.0.
  EXPECT_EQ(debug_string(RangeRecord{RangeType::RangeInteger, "a", RecordNum::Int(1), RecordNum::Int(2), 1.5,
                                     RangeReason::OverMax, 1, std::nullopt}),
            "Range(RangeRecord { type_: RangeInteger, k: \"a\", min: Int(1), max: Int(2), avg: 1.5, "
            "reason: OverMax, t: 1.0, t_prev: None })");
  EXPECT_EQ(debug_string(FooterRecord{"footer", 2.5}), "Footer(FooterRecord { type_: \"footer\", t: 2.5 })");
}

TEST(DebugString, StringsAreQuotedWithEscapes) {
  EXPECT_EQ(debug_string(FooterRecord{"a\"b\\c\n\x01", 0.0}),
            "Footer(FooterRecord { type_: \"a\\\"b\\\\c\\n\\u{1}\", t: 0.0 })");
}

}  // namespace
}  // namespace tidemark
