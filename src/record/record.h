#pragma once
// The signal records shared by the recorder and the reader. Every record owns
// its strings and lists. Field order is the order of the byte forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tidemark {

/// A number that is an integer or a float; no tag in any byte form.
struct RecordNum {
  std::variant<int32_t, double> v;  // index 0: Int, 1: Float

  static RecordNum Int(int32_t i) { return RecordNum{i}; }
  static RecordNum Float(double d) { return RecordNum{d}; }
  bool is_int() const { return v.index() == 0; }
  int32_t as_int() const { return std::get<0>(v); }
  double as_float() const { return std::get<1>(v); }
  friend bool operator==(const RecordNum&, const RecordNum&) = default;
};

enum class RangeType { RangeFloat, RangeInteger };
enum class ValueType { ValueFloat, ValueInteger };
enum class RangeReason { Forced, UnderMin, OverMax, Timeout };
enum class ValueReason { Forced, Change };

/// Wire names ("range_float", "under_min", ...).
std::string_view wire_name(RangeType v);
std::string_view wire_name(ValueType v);
std::string_view wire_name(RangeReason v);
std::string_view wire_name(ValueReason v);

/// Variant names ("RangeFloat", "UnderMin", ...) for the debug form.
std::string_view variant_name(RangeType v);
std::string_view variant_name(ValueType v);
std::string_view variant_name(RangeReason v);
std::string_view variant_name(ValueReason v);

struct HeaderRecord {
  std::string type_ = "header";
  double t = 0;
  std::vector<std::string> keys;
  std::vector<std::string> aggregated_keys;
  friend bool operator==(const HeaderRecord&, const HeaderRecord&) = default;
};

struct RangeRecord {
  RangeType type_ = RangeType::RangeFloat;
  std::string k;
  RecordNum min;
  RecordNum max;
  double avg = 0;
  RangeReason reason = RangeReason::Forced;
  double t = 0;
  std::optional<double> t_prev;

  friend bool operator==(const RangeRecord&, const RangeRecord&) = default;
};

struct ValueRecord {
  ValueType type_ = ValueType::ValueFloat;
  std::string k;
  RecordNum v;
  std::optional<RecordNum> v_prev;
  ValueReason reason = ValueReason::Forced;
  double t = 0;
  std::optional<double> t_prev;
  friend bool operator==(const ValueRecord&, const ValueRecord&) = default;
};

struct FooterRecord {
  std::string type_ = "footer";
  double t = 0;
  friend bool operator==(const FooterRecord&, const FooterRecord&) = default;
};

/// Index 0 Header, 1 Range, 2 Value, 3 Footer: decoding tries them in this order.
using Record = std::variant<HeaderRecord, RangeRecord, ValueRecord, FooterRecord>;

/// The `t` of whichever kind `r` holds.
double get_t(const Record& r);

}  // namespace tidemark
