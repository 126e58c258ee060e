// Compact JSON form of a record: one object of the fields in declaration
// order under their wire keys. Only '"', '\\' and bytes below 0x20 are
// escaped; everything else, UTF-8 included, is copied as it is.
//
// This is the reader's hot path: the text is written through a pointer into
// room made once per record, from a bound on its length.

#include <charconv>
#include <cstring>

#include "record/codec.h"
#include "record/float_text.h"
#include "text/json_string.h"

namespace tidemark {
namespace {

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

  void str(std::string_view s) { p_ = write_json_string(p_, s, kRecordJson); }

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
  std::string& out_;
  char* p_;
};

// Room for the keys, punctuation, enumerations and numbers of any record.
constexpr size_t kFixedRoom = 128 + 5 * kMaxF64Text;

size_t list_room(const std::vector<std::string>& items) {
  size_t n = 2;
  for (const auto& s : items) n += 1 + json_string_room(s.size());
  return n;
}

struct RecordJson {
  std::string& out;

  void operator()(const HeaderRecord& r) {
    JsonWriter w(out, kFixedRoom + json_string_room(r.type_.size()) + list_room(r.keys) + list_room(r.aggregated_keys));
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
    JsonWriter w(out, kFixedRoom + json_string_room(r.k.size()));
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
    JsonWriter w(out, kFixedRoom + json_string_room(r.k.size()));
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
    JsonWriter w(out, kFixedRoom + json_string_room(r.type_.size()));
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

void append_json_string(std::string& out, std::string_view s) { tidemark::append_json_string(out, s, kRecordJson); }

void append_json_num(std::string& out, const RecordNum& n) {
  JsonWriter w(out, kMaxF64Text + 12);
  w.num(n);
}

}  // namespace tidemark
