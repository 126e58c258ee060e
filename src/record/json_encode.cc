// Compact JSON form of a record: one object of the fields in declaration
// order under their wire keys. Only '"', '\\' and bytes below 0x20 are
// escaped; everything else, UTF-8 included, is copied as it is.

#include <array>
#include <charconv>

#include "record/codec.h"
#include "record/float_text.h"

namespace tidemark {
namespace {

constexpr std::array<bool, 256> make_escape_table() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}
constexpr std::array<bool, 256> kNeedsEscape = make_escape_table();

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      out.append(u, sizeof u);
    }
  }
}

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kNeedsEscape[c]) continue;
    out.append(s.data() + run, i - run);
    append_escape(out, c);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void append_num(std::string& out, const RecordNum& n) {
  if (!n.is_int()) {
    append_json_f64(out, n.as_float());
    return;
  }
  char buf[12];
  const auto res = std::to_chars(buf, buf + sizeof buf, n.as_int());
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

template <typename T, typename Append>
void append_optional(std::string& out, const std::optional<T>& v, Append append) {
  if (v) {
    append(out, *v);
  } else {
    out += "null";
  }
}

void append_strings(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.push_back(',');
    append_string(out, items[i]);
  }
  out.push_back(']');
}

struct JsonWriter {
  std::string& out;

  void operator()(const HeaderRecord& r) {
    out += "{\"type\":";
    append_string(out, r.type_);
    out += ",\"t\":";
    append_json_f64(out, r.t);
    out += ",\"keys\":";
    append_strings(out, r.keys);
    out += ",\"aggregated_keys\":";
    append_strings(out, r.aggregated_keys);
    out += '}';
  }

  void operator()(const RangeRecord& r) {
    out += "{\"type\":\"";
    out += wire_name(r.type_);
    out += "\",\"k\":";
    append_string(out, r.k);
    out += ",\"min\":";
    append_num(out, r.min);
    out += ",\"max\":";
    append_num(out, r.max);
    out += ",\"avg\":";
    append_json_f64(out, r.avg);
    out += ",\"reason\":\"";
    out += wire_name(r.reason);
    out += "\",\"t\":";
    append_json_f64(out, r.t);
    out += ",\"t_prev\":";
    append_optional(out, r.t_prev, append_json_f64);
    out += '}';
  }

  void operator()(const ValueRecord& r) {
    out += "{\"type\":\"";
    out += wire_name(r.type_);
    out += "\",\"k\":";
    append_string(out, r.k);
    out += ",\"v\":";
    append_num(out, r.v);
    out += ",\"v_prev\":";
    append_optional(out, r.v_prev, append_num);
    out += ",\"reason\":\"";
    out += wire_name(r.reason);
    out += "\",\"t\":";
    append_json_f64(out, r.t);
    out += ",\"t_prev\":";
    append_optional(out, r.t_prev, append_json_f64);
    out += '}';
  }

  void operator()(const FooterRecord& r) {
    out += "{\"type\":";
    append_string(out, r.type_);
    out += ",\"t\":";
    append_json_f64(out, r.t);
    out += '}';
  }
};

}  // namespace

void encode_json(const Record& r, std::string& out) { std::visit(JsonWriter{out}, r); }

std::string encode_json(const Record& r) {
  std::string out;
  encode_json(r, out);
  return out;
}

}  // namespace tidemark
