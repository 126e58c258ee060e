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
constexpr std::array kRangeReasons{RangeReason::Forced, RangeReason::UnderMin, RangeReason::OverMax,
                                   RangeReason::Timeout};
constexpr std::array kValueReasons{ValueReason::Forced, ValueReason::Change};

/// Every wire key of every kind. A map's keys are looked up once per value,
/// here, and each kind then picks its fields from the result.
enum class Key : uint8_t { Type, T, Keys, AggregatedKeys, K, Min, Max, Avg, Reason, TPrev, V, VPrev, Count };
constexpr size_t kKeyCount = static_cast<size_t>(Key::Count);

/// The key that `s` spells, or Key::Count for any other string.
Key key_of(std::string_view s) {
  switch (s.size()) {
    case 1:
      if (s[0] == 't') return Key::T;
      if (s[0] == 'k') return Key::K;
      if (s[0] == 'v') return Key::V;
      break;
    case 3:
      if (s == "min") return Key::Min;
      if (s == "max") return Key::Max;
      if (s == "avg") return Key::Avg;
      break;
    case 4:
      if (s == "type") return Key::Type;
      if (s == "keys") return Key::Keys;
      break;
    case 6:
      if (s == "reason") return Key::Reason;
      if (s == "t_prev") return Key::TPrev;
      if (s == "v_prev") return Key::VPrev;
      break;
    case 15:
      if (s == "aggregated_keys") return Key::AggregatedKeys;
      break;
    default: break;
  }
  return Key::Count;
}

/// Where each wire key's value sits in a map: the node after the key's first
/// string occurrence (0 when absent), and which keys occur more than once.
struct MapKeys {
  std::array<uint32_t, kKeyCount> value{};
  uint32_t repeated = 0;  // bit per Key

  explicit MapKeys(const ValueTree& t) {
    const ValueNode& root = t.node(0);
    if (root.type != Type::Map) return;
    uint32_t i = 1;
    for (uint32_t p = 0; p < root.size; ++p) {
      const uint32_t key = i;
      i = t.next(t.next(key));
      const ValueNode& n = t.node(key);
      if (n.type != Type::Str) continue;
      const Key k = key_of(t.str(n));
      if (k == Key::Count) continue;
      uint32_t& slot = value[static_cast<size_t>(k)];
      if (slot != 0) {
        repeated |= 1u << static_cast<unsigned>(k);
      } else {
        slot = t.next(key);
      }
    }
  }
};

/// Finds, for each field of a kind with wire keys `keys`, the node of its value
/// in the root of `t`: `value[f]` is 0 for a missing field. False when the root
/// is no map or array of the right size, a field is named twice, or a field
/// whose bit is not in `optional` is missing.
template <size_t N>
bool locate_fields(const ValueTree& t, const MapKeys& map, const std::array<Key, N>& keys, uint32_t optional,
                   std::array<uint32_t, N>& value) {
  const ValueNode& root = t.node(0);
  if (root.type == Type::Array) {
    if (root.size != N) return false;
    uint32_t i = 1;
    for (size_t f = 0; f < N; ++f, i = t.next(i)) value[f] = i;
    return true;
  }
  if (root.type != Type::Map) return false;
  for (size_t f = 0; f < N; ++f) {
    const auto k = static_cast<unsigned>(keys[f]);
    if ((map.repeated & (1u << k)) != 0) return false;
    value[f] = map.value[k];
    if (value[f] == 0 && (optional & (1u << f)) == 0) return false;
  }
  return true;
}

/// Matches the root of `t` against kind R, whose wire keys are `keys`:
/// `set(r, f, node)` decodes field f into r. The record is built in place in
/// the result, and only once its fields have been found. Fields left out of a
/// map (only optional ones) keep their default: absent.
template <typename R, size_t N, typename Set>
bool fit_kind(const ValueTree& t, const MapKeys& map, const std::array<Key, N>& keys, uint32_t optional,
              std::optional<Record>& out, Set set) {
  std::array<uint32_t, N> value;
  if (!locate_fields(t, map, keys, optional, value)) return false;
  R& r = std::get<R>(out.emplace(std::in_place_type<R>));
  for (size_t f = 0; f < N; ++f) {
    if (value[f] != 0 && !set(r, static_cast<int>(f), value[f])) {
      out.reset();
      return false;
    }
  }
  return true;
}

bool fit_header(const ValueTree& t, const MapKeys& map, const FieldReader& rd, std::optional<Record>& out) {
  static constexpr std::array kKeys{Key::Type, Key::T, Key::Keys, Key::AggregatedKeys};
  return fit_kind<HeaderRecord>(t, map, kKeys, 0, out, [&](HeaderRecord& r, int f, uint32_t n) {
    switch (f) {
      case 0: return rd.string(n, r.type_);
      case 1: return rd.f64(n, r.t);
      case 2: return rd.strings(n, r.keys);
      default: return rd.strings(n, r.aggregated_keys);
    }
  });
}

bool fit_range(const ValueTree& t, const MapKeys& map, const FieldReader& rd, std::optional<Record>& out) {
  static constexpr std::array kKeys{Key::Type, Key::K, Key::Min, Key::Max, Key::Avg, Key::Reason, Key::T, Key::TPrev};
  return fit_kind<RangeRecord>(t, map, kKeys, 1u << 7, out, [&](RangeRecord& r, int f, uint32_t n) {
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
}

bool fit_value(const ValueTree& t, const MapKeys& map, const FieldReader& rd, std::optional<Record>& out) {
  static constexpr std::array kKeys{Key::Type, Key::K, Key::V, Key::VPrev, Key::Reason, Key::T, Key::TPrev};
  const uint32_t optional = (1u << 3) | (1u << 6);
  return fit_kind<ValueRecord>(t, map, kKeys, optional, out, [&](ValueRecord& r, int f, uint32_t n) {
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
}

/// The footer is known by its type, "footer": a value that fits no other
/// kind (a record with a key that is not UTF-8, say) is not one.
bool fit_footer(const ValueTree& t, const MapKeys& map, const FieldReader& rd, std::optional<Record>& out) {
  static constexpr std::array kKeys{Key::Type, Key::T};
  return fit_kind<FooterRecord>(t, map, kKeys, 0, out, [&](FooterRecord& r, int f, uint32_t n) {
    if (f != 0) return rd.f64(n, r.t);
    return rd.string(n, r.type_) && r.type_ == "footer";
  });
}

}  // namespace

std::optional<Record> fit_record(const ValueTree& tree) {
  const FieldReader rd(tree);
  const MapKeys map(tree);
  std::optional<Record> out;
  if (!fit_header(tree, map, rd, out) && !fit_range(tree, map, rd, out) && !fit_value(tree, map, rd, out)) {
    fit_footer(tree, map, rd, out);
  }
  return out;
}

}  // namespace tidemark
