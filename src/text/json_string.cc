/*
 * Turns text into quoted JSON strings by looking each byte up in a 256-entry table that says copy,
 * escape or check as UTF-8. The tables of the three constant rule sets are built at compile time;
 * any other set gets one built per call. append_json_string makes room for the worst case,
 * write_json_string picks the table and adds the quotes, and write_body scans the text, handing
 * single bytes to escape.
 */
#include "text/json_string.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "text/utf8.h"

namespace tidemark {
namespace {

/// What becomes of one byte under a set of rules.
enum Action : uint8_t { kCopy, kEscape, kCheckUtf8 };

using ActionTable = std::array<Action, 256>;

constexpr ActionTable make_table(const JsonStringRules& rules) {
  // Value-initialisation makes every entry kCopy, the enumerator with value 0, so only the
  // exceptions are set below.
  ActionTable t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kEscape;
  t['"'] = kEscape;
  t['\\'] = kEscape;
  if (rules.script_safe) t['<'] = t['>'] = t['&'] = kEscape;
  if (rules.escape_delete) t[0x7f] = kEscape;
  if (rules.replace_bad_utf8) {
    for (int c = 0x80; c < 0x100; ++c) t[c] = kCheckUtf8;
  }
  return t;
}

char* put(char* out, std::string_view s) {
  std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

char* escape(char* out, unsigned char c, bool short_escapes) {
  if (c == '"' || c == '\\') {
    *out++ = '\\';
    *out++ = static_cast<char>(c);
    return out;
  }
  if (short_escapes) {
    switch (c) {
      case '\b': return put(out, "\\b");
      case '\t': return put(out, "\\t");
      case '\n': return put(out, "\\n");
      case '\f': return put(out, "\\f");
      case '\r': return put(out, "\\r");
      default: break;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out = put(out, "\\u00");
  *out++ = kHex[c >> 4];
  *out++ = kHex[c & 0xf];
  return out;
}

/// The bytes of `s` under `table`: runs that need nothing are copied in one
/// go.
char* write_body(char* out, std::string_view s, const ActionTable& table, const JsonStringRules& rules) {
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const Action a = table[c];
    if (a == kCopy) {
      ++i;
      continue;
    }
    if (a == kCheckUtf8) {
      // A well-formed sequence is skipped whole and stays in the pending run; on 0 just this one
      // byte is replaced and the scan resumes at the next.
      const size_t n = utf8_sequence_length(s.substr(i));
      if (n != 0) {
        i += n;
        continue;
      }
    }
    out = put(out, s.substr(run, i - run));
    out = a == kEscape ? escape(out, c, rules.short_escapes) : put(out, "\\ufffd");
    run = ++i;
  }
  return put(out, s.substr(run));
}

constexpr ActionTable kRecordTable = make_table(kRecordJson);
constexpr ActionTable kPageTable = make_table(kPageJson);
constexpr ActionTable kApiTable = make_table(kApiJson);

// Has to compare every field of the rules: a set differing only in a field left out would be
// written with a constant's table.
bool same(const JsonStringRules& a, const JsonStringRules& b) {
  return a.short_escapes == b.short_escapes && a.script_safe == b.script_safe && a.escape_delete == b.escape_delete &&
         a.replace_bad_utf8 == b.replace_bad_utf8;
}

}  // namespace

char* write_json_string(char* out, std::string_view s, const JsonStringRules& rules) {
  *out++ = '"';
  if (same(rules, kRecordJson)) {
    out = write_body(out, s, kRecordTable, rules);
  } else if (same(rules, kPageJson)) {
    out = write_body(out, s, kPageTable, rules);
  } else if (same(rules, kApiJson)) {
    out = write_body(out, s, kApiTable, rules);
  } else {
    out = write_body(out, s, make_table(rules), rules);
  }
  *out++ = '"';
  return out;
}

void append_json_string(std::string& out, std::string_view s, const JsonStringRules& rules) {
  const size_t start = out.size();
  out.resize(start + json_string_room(s.size()));
  char* end = write_json_string(out.data() + start, s, rules);
  // The length is taken from the start of `out`, so earlier text stays and only the unused room is
  // cut off.
  out.resize(static_cast<size_t>(end - out.data()));
}

}  // namespace tidemark
