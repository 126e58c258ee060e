// MessagePack form of a record: one map of the fields in declaration order,
// fixstr keys, float64 for every f64, the shortest integer and string forms.

#include <msgpack.hpp>

#include <bit>
#include <stdexcept>

#include "record/codec.h"

namespace tidemark {
namespace {

/// Appends to a caller-owned string; the packer writes through it.
struct StringSink {
  std::string& out;
  void write(const char* p, size_t n) { out.append(p, n); }
};

class RecordPacker {
 public:
  explicit RecordPacker(std::string& out) : sink_{out}, pk_(sink_) {}

  void map(uint32_t entries) { pk_.pack_map(entries); }

  void key(std::string_view wire_key) { str(wire_key); }

  static uint32_t size32(size_t n) {
    if (n > UINT32_MAX) throw std::length_error("record field too long for MessagePack");
    return static_cast<uint32_t>(n);
  }

  void str(std::string_view s) {
    const uint32_t n = size32(s.size());
    pk_.pack_str(n);
    pk_.pack_str_body(s.data(), n);
  }

  // The packer writes integral doubles as integers; the format wants float64
  // for every f64, so its bytes are written here.
  void f64(double d) {
    char buf[9];
    buf[0] = static_cast<char>(0xcb);
    const uint64_t bits = std::bit_cast<uint64_t>(d);
    for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
    sink_.write(buf, sizeof buf);
  }

  void opt_f64(const std::optional<double>& d) {
    if (d) {
      f64(*d);
    } else {
      pk_.pack_nil();
    }
  }

  void num(const RecordNum& n) {
    if (n.is_int()) {
      pk_.pack_int32(n.as_int());
    } else {
      f64(n.as_float());
    }
  }

  void opt_num(const std::optional<RecordNum>& n) {
    if (n) {
      num(*n);
    } else {
      pk_.pack_nil();
    }
  }

  void strings(const std::vector<std::string>& items) {
    pk_.pack_array(size32(items.size()));
    for (const auto& s : items) str(s);
  }

  void operator()(const HeaderRecord& r) {
    map(4);
    key("type");
    str(r.type_);
    key("t");
    f64(r.t);
    key("keys");
    strings(r.keys);
    key("aggregated_keys");
    strings(r.aggregated_keys);
  }

  void operator()(const RangeRecord& r) {
    map(8);
    key("type");
    str(wire_name(r.type_));
    key("k");
    str(r.k);
    key("min");
    num(r.min);
    key("max");
    num(r.max);
    key("avg");
    f64(r.avg);
    key("reason");
    str(wire_name(r.reason));
    key("t");
    f64(r.t);
    key("t_prev");
    opt_f64(r.t_prev);
  }

  void operator()(const ValueRecord& r) {
    map(7);
    key("type");
    str(wire_name(r.type_));
    key("k");
    str(r.k);
    key("v");
    num(r.v);
    key("v_prev");
    opt_num(r.v_prev);
    key("reason");
    str(wire_name(r.reason));
    key("t");
    f64(r.t);
    key("t_prev");
    opt_f64(r.t_prev);
  }

  void operator()(const FooterRecord& r) {
    map(2);
    key("type");
    str(r.type_);
    key("t");
    f64(r.t);
  }

 private:
  StringSink sink_;
  msgpack::packer<StringSink> pk_;
};

}  // namespace

void encode_msgpack(const Record& r, std::string& out) {
  RecordPacker packer(out);
  std::visit(packer, r);
}

std::string encode_msgpack(const Record& r) {
  std::string out;
  encode_msgpack(r, out);
  return out;
}

}  // namespace tidemark
