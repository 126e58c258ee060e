/*
 * Maps the record enumerations to two sets of fixed names, one for the encoded forms and one for
 * debug text, and reads `t` from any record kind. The views point at string literals, so they stay
 * valid after the call.
 */
#include "record/record.h"

namespace tidemark {

std::string_view wire_name(RangeType v) { return v == RangeType::RangeFloat ? "range_float" : "range_integer"; }

std::string_view wire_name(ValueType v) { return v == ValueType::ValueFloat ? "value_float" : "value_integer"; }

// The JSON encoder copies wire names between quotes without escaping, so a name must not contain a
// quote, backslash or control byte.
std::string_view wire_name(RangeReason v) {
  switch (v) {
    case RangeReason::Forced: return "forced";
    case RangeReason::UnderMin: return "under_min";
    case RangeReason::OverMax: return "over_max";
    case RangeReason::Timeout: return "timeout";
  }
  // Reached only by a value outside the four enumerators.
  return "forced";
}

std::string_view wire_name(ValueReason v) { return v == ValueReason::Forced ? "forced" : "change"; }

std::string_view variant_name(RangeType v) { return v == RangeType::RangeFloat ? "RangeFloat" : "RangeInteger"; }

std::string_view variant_name(ValueType v) { return v == ValueType::ValueFloat ? "ValueFloat" : "ValueInteger"; }

std::string_view variant_name(RangeReason v) {
  switch (v) {
    case RangeReason::Forced: return "Forced";
    case RangeReason::UnderMin: return "UnderMin";
    case RangeReason::OverMax: return "OverMax";
    case RangeReason::Timeout: return "Timeout";
  }
  return "Forced";
}

std::string_view variant_name(ValueReason v) { return v == ValueReason::Forced ? "Forced" : "Change"; }

double get_t(const Record& r) {
  // Compiles only while every alternative of Record has a `t` of one common type.
  return std::visit([](const auto& inner) { return inner.t; }, r);
}

}  // namespace tidemark
