// Debug text form of a record, for trace lines: variant name, then the
// struct name and its fields in declaration order, e.g.
// Footer(FooterRecord { type_: "footer", t: 2.5 }).

#include <fmt/format.h>

#include "record/codec.h"
#include "record/float_text.h"
#include "text/debug_text.h"

namespace tidemark {
namespace {

// Returns the text as a value, so that it can be an argument of the format calls below;
// append_debug_f64 only appends to a string.
std::string f64_text(double d) {
  std::string s;
  append_debug_f64(s, d);
  return s;
}

std::string opt_f64_text(const std::optional<double>& d) {
  return d ? "Some(" + f64_text(*d) + ")" : std::string("None");
}

// Keeps the kind of the number visible: the integer 3 gives Int(3), the float 3 gives Float(3.0).
std::string num_text(const RecordNum& n) {
  return n.is_int() ? fmt::format("Int({})", n.as_int()) : "Float(" + f64_text(n.as_float()) + ")";
}

// Wraps twice: an integer 0 becomes Some(Int(0)), an empty optional None.
std::string opt_num_text(const std::optional<RecordNum>& n) {
  return n ? "Some(" + num_text(*n) + ")" : std::string("None");
}

// Visitor for std::visit with one overload per record kind; a kind without a matching overload
// does not compile. In the format strings {{ and }} stand for single literal braces.
struct DebugWriter {
  std::string operator()(const HeaderRecord& r) const {
    return fmt::format("Header(HeaderRecord {{ type_: {}, t: {}, keys: {}, aggregated_keys: {} }})",
                       debug_quote(r.type_), f64_text(r.t), debug_list(r.keys), debug_list(r.aggregated_keys));
  }

  // type_ and reason are enums and appear as bare variant names, while k is text and is quoted
  // with escapes. The arguments must stay in the order of the placeholders.
  std::string operator()(const RangeRecord& r) const {
    return fmt::format(
        "Range(RangeRecord {{ type_: {}, k: {}, min: {}, max: {}, avg: {}, reason: {}, t: {}, "
        "t_prev: {} }})",
        variant_name(r.type_), debug_quote(r.k), num_text(r.min), num_text(r.max), f64_text(r.avg),
        variant_name(r.reason), f64_text(r.t), opt_f64_text(r.t_prev));
  }

  std::string operator()(const ValueRecord& r) const {
    return fmt::format(
        "Value(ValueRecord {{ type_: {}, k: {}, v: {}, v_prev: {}, reason: {}, t: {}, "
        "t_prev: {} }})",
        variant_name(r.type_), debug_quote(r.k), num_text(r.v), opt_num_text(r.v_prev), variant_name(r.reason),
        f64_text(r.t), opt_f64_text(r.t_prev));
  }

  std::string operator()(const FooterRecord& r) const {
    return fmt::format("Footer(FooterRecord {{ type_: {}, t: {} }})", debug_quote(r.type_), f64_text(r.t));
  }
};

}  // namespace

std::string debug_string(const Record& r) { return std::visit(DebugWriter{}, r); }

}  // namespace tidemark
