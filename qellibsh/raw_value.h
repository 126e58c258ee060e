#pragma once
// One value read from an item of the store, with its conversions, equality
// and ordering. A small plain value; it refers to nothing in the store.

#include <compare>
#include <cstdint>
#include <variant>

namespace qellibsh {

/// Variant order is part of the ordering: Byte < Word < Long < Double.
struct LibShItemRawValue {
  std::variant<uint8_t, int16_t, int32_t, double> v;

  static LibShItemRawValue Byte(uint8_t x) { return {x}; }
  static LibShItemRawValue Word(int16_t x) { return {x}; }
  static LibShItemRawValue Long(int32_t x) { return {x}; }
  static LibShItemRawValue Double(double x) { return {x}; }

  bool is_double() const { return v.index() == 3; }

  /// Exact numeric value; a Double is returned unchanged.
  double to_f64() const {
    return std::visit([](auto x) { return static_cast<double>(x); }, v);
  }

  /// Same variant and equal payload; IEEE equality for Double (NaN equals
  /// nothing, 0.0 equals -0.0).
  friend bool operator==(const LibShItemRawValue& a, const LibShItemRawValue& b) {
    if (a.v.index() != b.v.index()) return false;
    return std::visit([&](auto x) { return x == std::get<decltype(x)>(b.v); }, a.v);
  }

  /// By variant position, then by payload; a Double NaN is unordered.
  friend std::partial_ordering operator<=>(const LibShItemRawValue& a, const LibShItemRawValue& b) {
    if (a.v.index() != b.v.index()) return a.v.index() <=> b.v.index();
    return std::visit([&](auto x) -> std::partial_ordering { return x <=> std::get<decltype(x)>(b.v); }, a.v);
  }
};

}  // namespace qellibsh
