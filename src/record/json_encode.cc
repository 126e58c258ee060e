// Compact JSON form of a record: one object of the fields in declaration
// order under their wire keys. Only '"', '\\' and bytes below 0x20 are
// escaped; everything else, UTF-8 included, is copied as it is.
//
// This is the reader's hot path: the text is written through a pointer into
// room made once per record, from a bound on its length.

#include <array>
#include <charconv>
#include <cstring>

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

/// Room for a quoted string of `n` bytes, each escaped as \u00XX at worst.
constexpr size_t string_room(size_t n) { return 2 + 6 * n; }

class JsonWriter {
 public:
  /// Makes room for `room` bytes at the end of `out`; the destructor trims it.
  JsonWriter(std::string& out, size_t room) : out_(out) {
    const size_t start = out.size();
    out.resize(start + room);
    p_ = out.data() + start;
  }
  ~JsonWriter() { out_.resize(static_cast<size_t>(p_ - out_.data())); }
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  template <size_t N>
  void lit(const char (&s)[N]) {
    std::memcpy(p_, s, N - 1);
    p_ += N - 1;
  }

  void raw(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }

  void str(std::string_view s) {
    *p_++ = '"';
    size_t run = 0;  // start of the bytes not yet copied
    for (size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (!kNeedsEscape[c]) continue;
      raw(s.substr(run, i - run));
      escape(c);
      run = i + 1;
    }
    raw(s.substr(run));
    *p_++ = '"';
  }

  void f64(double d) { p_ = put_json_f64(p_, d); }

  void opt_f64(const std::optional<double>& d) {
    if (d) {
      f64(*d);
    } else {
      lit("null");
    }
  }

  void num(const RecordNum& n) {
    if (n.is_int()) {
      p_ = std::to_chars(p_, p_ + 12, n.as_int()).ptr;
    } else {
      f64(n.as_float());
    }
  }

  void opt_num(const std::optional<RecordNum>& n) {
    if (n) {
      num(*n);
    } else {
      lit("null");
    }
  }

  void strings(const std::vector<std::string>& items) {
    *p_++ = '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i != 0) *p_++ = ',';
      str(items[i]);
    }
    *p_++ = ']';
  }

 private:
  void escape(unsigned char c) {
    switch (c) {
      case '"': lit("\\\""); return;
      case '\\': lit("\\\\"); return;
      case '\b': lit("\\b"); return;
      case '\t': lit("\\t"); return;
      case '\n': lit("\\n"); return;
      case '\f': lit("\\f"); return;
      case '\r': lit("\\r"); return;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        lit("\\u00");
        *p_++ = kHex[c >> 4];
        *p_++ = kHex[c & 0xf];
      }
    }
  }

  std::string& out_;
  char* p_;
};

// Room for the keys, punctuation, enumerations and numbers of any record.
constexpr size_t kFixedRoom = 128 + 5 * kMaxF64Text;

size_t list_room(const std::vector<std::string>& items) {
  size_t n = 2;
  for (const auto& s : items) n += 1 + string_room(s.size());
  return n;
}

struct RecordJson {
  std::string& out;

  void operator()(const HeaderRecord& r) {
    JsonWriter w(out, kFixedRoom + string_room(r.type_.size()) + list_room(r.keys) +
                          list_room(r.aggregated_keys));
    w.lit("{\"type\":");
    w.str(r.type_);
    w.lit(",\"t\":");
    w.f64(r.t);
    w.lit(",\"keys\":");
    w.strings(r.keys);
    w.lit(",\"aggregated_keys\":");
    w.strings(r.aggregated_keys);
    w.lit("}");
  }

  void operator()(const RangeRecord& r) {
    JsonWriter w(out, kFixedRoom + string_room(r.k.size()));
    w.lit("{\"type\":\"");
    w.raw(wire_name(r.type_));
    w.lit("\",\"k\":");
    w.str(r.k);
    w.lit(",\"min\":");
    w.num(r.min);
    w.lit(",\"max\":");
    w.num(r.max);
    w.lit(",\"avg\":");
    w.f64(r.avg);
    w.lit(",\"reason\":\"");
    w.raw(wire_name(r.reason));
    w.lit("\",\"t\":");
    w.f64(r.t);
    w.lit(",\"t_prev\":");
    w.opt_f64(r.t_prev);
    w.lit("}");
  }

  void operator()(const ValueRecord& r) {
    JsonWriter w(out, kFixedRoom + string_room(r.k.size()));
    w.lit("{\"type\":\"");
    w.raw(wire_name(r.type_));
    w.lit("\",\"k\":");
    w.str(r.k);
    w.lit(",\"v\":");
    w.num(r.v);
    w.lit(",\"v_prev\":");
    w.opt_num(r.v_prev);
    w.lit(",\"reason\":\"");
    w.raw(wire_name(r.reason));
    w.lit("\",\"t\":");
    w.f64(r.t);
    w.lit(",\"t_prev\":");
    w.opt_f64(r.t_prev);
    w.lit("}");
  }

  void operator()(const FooterRecord& r) {
    JsonWriter w(out, kFixedRoom + string_room(r.type_.size()));
    w.lit("{\"type\":");
    w.str(r.type_);
    w.lit(",\"t\":");
    w.f64(r.t);
    w.lit("}");
  }
};

}  // namespace

void encode_json(const Record& r, std::string& out) { std::visit(RecordJson{out}, r); }

std::string encode_json(const Record& r) {
  std::string out;
  encode_json(r, out);
  return out;
}

void append_json_string(std::string& out, std::string_view s) {
  JsonWriter w(out, string_room(s.size()));
  w.str(s);
}

void append_json_num(std::string& out, const RecordNum& n) {
  JsonWriter w(out, kMaxF64Text + 12);
  w.num(n);
}

}  // namespace tidemark
