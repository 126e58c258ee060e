#include "record/record_fit.h"

#include <array>
#include <limits>

#include "text/utf8.h"

namespace tidemark {
namespace {

using Type = ValueNode::Type;

/// The field rules: each reads one node into a field, false when it does not decode.
class FieldReader {
 public:
  explicit FieldReader(const ValueTree& tree) : t_(tree) {}

  bool string(uint32_t i, std::string& out) const {
    const ValueNode& n = t_.node(i);
    if (n.type != Type::Str) return false;
    const std::string_view s = t_.str(n);
    if (!is_valid_utf8(s)) return false;
    out.assign(s);
    return true;
  }

  bool f64(uint32_t i, double& out) const {
    const ValueNode& n = t_.node(i);
    switch (n.type) {
      case Type::UInt: out = static_cast<double>(n.u); return true;
      case Type::Int: out = static_cast<double>(n.i); return true;
      case Type::Float: out = n.f; return true;
      default: return false;
    }
  }

  /// Integers in the signed 32-bit range are Int; other integers and all floats are Float.
  bool num(uint32_t i, RecordNum& out) const {
    constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    const ValueNode& n = t_.node(i);
    if (n.type == Type::UInt && n.u <= static_cast<uint64_t>(kMax)) {
      out = RecordNum::Int(static_cast<int32_t>(n.u));
      return true;
    }
    if (n.type == Type::Int && n.i >= kMin && n.i <= kMax) {
      out = RecordNum::Int(static_cast<int32_t>(n.i));
      return true;
    }
    double d;
    if (!f64(i, d)) return false;
    out = RecordNum::Float(d);
    return true;
  }

  template <typename T, typename Read>
  bool optional(uint32_t i, std::optional<T>& out, Read read) const {
    if (t_.node(i).type == Type::Nil) {
      out.reset();
      return true;
    }
    T v{};
    if (!(this->*read)(i, v)) return false;
    out = std::move(v);
    return true;
  }

  template <typename E, size_t N>
  bool enumeration(uint32_t i, E& out, const std::array<E, N>& variants) const {
    const ValueNode& n = t_.node(i);
    if (n.type != Type::Str) return false;
    for (E v : variants) {
      if (t_.str(n) == wire_name(v)) {
        out = v;
        return true;
      }
    }
    return false;
  }

  bool strings(uint32_t i, std::vector<std::string>& out) const {
    const ValueNode& n = t_.node(i);
    if (n.type != Type::Array) return false;
    out.resize(n.size);
    uint32_t e = i + 1;
    for (auto& s : out) {
      if (!string(e, s)) return false;
      e = t_.next(e);
    }
    return true;
  }

 private:
  const ValueTree& t_;
};

constexpr std::array kRangeTypes{RangeType::RangeFloat, RangeType::RangeInteger};
constexpr std::array kValueTypes{ValueType::ValueFloat, ValueType::ValueInteger};
constexpr std::array kRangeReasons{RangeReason::Forced, RangeReason::UnderMin,
                                   RangeReason::OverMax, RangeReason::Timeout};
constexpr std::array kValueReasons{ValueReason::Forced, ValueReason::Change};

/// Index of the field that key node `i` names, or -1.
template <size_t N>
int field_index(const ValueTree& t, uint32_t i, const std::array<std::string_view, N>& keys) {
  const ValueNode& n = t.node(i);
  if (n.type != Type::Str) return -1;
  const std::string_view key = t.str(n);
  for (size_t f = 0; f < N; ++f) {
    if (keys[f] == key) return static_cast<int>(f);
  }
  return -1;
}

/// Finds, for each field of a kind with wire keys `keys`, the node of its value
/// in the root of `t`: `value[f]` is 0 for a missing field. False when the root
/// is no map or array of the right size, a field is named twice, or a field
/// whose bit is not in `optional` is missing.
template <size_t N>
bool locate_fields(const ValueTree& t, const std::array<std::string_view, N>& keys,
                   uint32_t optional, std::array<uint32_t, N>& value) {
  value.fill(0);
  const ValueNode& root = t.node(0);
  if (root.type == Type::Array) {
    if (root.size != N) return false;
    uint32_t i = 1;
    for (size_t f = 0; f < N; ++f, i = t.next(i)) value[f] = i;
    return true;
  }
  if (root.type != Type::Map) return false;
  uint32_t seen = 0;
  uint32_t i = 1;
  for (uint32_t p = 0; p < root.size; ++p) {
    const uint32_t key = i;
    i = t.next(t.next(key));
    const int f = field_index(t, key, keys);
    if (f < 0) continue;
    const uint32_t bit = 1u << f;
    if ((seen & bit) != 0) return false;
    seen |= bit;
    value[static_cast<size_t>(f)] = t.next(key);
  }
  return (seen | optional) == (1u << N) - 1;
}

/// Matches the root of `t` against a kind; `set(f, node)` decodes field f.
/// Fields left out of a map (only optional ones) keep their default: absent.
template <size_t N, typename Set>
bool fit_fields(const ValueTree& t, const std::array<std::string_view, N>& keys,
                uint32_t optional, Set set) {
  std::array<uint32_t, N> value;
  if (!locate_fields(t, keys, optional, value)) return false;
  for (size_t f = 0; f < N; ++f) {
    if (value[f] != 0 && !set(static_cast<int>(f), value[f])) return false;
  }
  return true;
}

std::optional<HeaderRecord> fit_header(const ValueTree& t, const FieldReader& rd) {
  static constexpr std::array<std::string_view, 4> kKeys{"type", "t", "keys",
                                                         "aggregated_keys"};
  HeaderRecord r;
  const bool ok = fit_fields(t, kKeys, 0, [&](int f, uint32_t n) {
    switch (f) {
      case 0: return rd.string(n, r.type_);
      case 1: return rd.f64(n, r.t);
      case 2: return rd.strings(n, r.keys);
      default: return rd.strings(n, r.aggregated_keys);
    }
  });
  if (!ok) return std::nullopt;
  return r;
}

std::optional<RangeRecord> fit_range(const ValueTree& t, const FieldReader& rd) {
  static constexpr std::array<std::string_view, 8> kKeys{"type",   "k", "min", "max", "avg",
                                                         "reason", "t", "t_prev"};
  RangeRecord r;
  const bool ok = fit_fields(t, kKeys, 1u << 7, [&](int f, uint32_t n) {
    switch (f) {
      case 0: return rd.enumeration(n, r.type_, kRangeTypes);
      case 1: return rd.string(n, r.k);
      case 2: return rd.num(n, r.min);
      case 3: return rd.num(n, r.max);
      case 4: return rd.f64(n, r.avg);
      case 5: return rd.enumeration(n, r.reason, kRangeReasons);
      case 6: return rd.f64(n, r.t);
      default: return rd.optional(n, r.t_prev, &FieldReader::f64);
    }
  });
  if (!ok) return std::nullopt;
  return r;
}

std::optional<ValueRecord> fit_value(const ValueTree& t, const FieldReader& rd) {
  static constexpr std::array<std::string_view, 7> kKeys{"type",   "k", "v",     "v_prev",
                                                         "reason", "t", "t_prev"};
  ValueRecord r;
  const bool ok = fit_fields(t, kKeys, (1u << 3) | (1u << 6), [&](int f, uint32_t n) {
    switch (f) {
      case 0: return rd.enumeration(n, r.type_, kValueTypes);
      case 1: return rd.string(n, r.k);
      case 2: return rd.num(n, r.v);
      case 3: return rd.optional(n, r.v_prev, &FieldReader::num);
      case 4: return rd.enumeration(n, r.reason, kValueReasons);
      case 5: return rd.f64(n, r.t);
      default: return rd.optional(n, r.t_prev, &FieldReader::f64);
    }
  });
  if (!ok) return std::nullopt;
  return r;
}

std::optional<FooterRecord> fit_footer(const ValueTree& t, const FieldReader& rd) {
  static constexpr std::array<std::string_view, 2> kKeys{"type", "t"};
  FooterRecord r;
  const bool ok = fit_fields(t, kKeys, 0, [&](int f, uint32_t n) {
    return f == 0 ? rd.string(n, r.type_) : rd.f64(n, r.t);
  });
  if (!ok) return std::nullopt;
  return r;
}

}  // namespace

std::optional<Record> fit_record(const ValueTree& tree) {
  const FieldReader rd(tree);
  if (auto h = fit_header(tree, rd)) return Record(std::move(*h));
  if (auto r = fit_range(tree, rd)) return Record(std::move(*r));
  if (auto v = fit_value(tree, rd)) return Record(std::move(*v));
  if (auto f = fit_footer(tree, rd)) return Record(std::move(*f));
  return std::nullopt;
}

}  // namespace tidemark
