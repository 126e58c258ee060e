/*
 * Renders strings, optionals and lists as quoted, escaped text for messages, with the list and
 * optional forms all built on debug_quote.
 */
#include "debug_text.h"

#include <fmt/format.h>

#include "utf8.h"

namespace tidemark {

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = utf8_sequence_length(s.substr(i));
      // No valid sequence begins here: only this byte is escaped, so a stray 0xff becomes \x{ff},
      // and the scan goes on with the next one.
      if (n == 0) {
        out += fmt::format("\\x{{{:x}}}", c);
        ++i;
      } else {
        // Valid multibyte characters are copied whole, unescaped.
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

std::string debug_optional(const std::optional<std::string>& s) {
  // An absent value prints None without quotes, so it differs from the string "None".
  return s ? "Some(" + debug_quote(*s) + ")" : std::string("None");
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += debug_quote(items[i]);
  }
  out += "]";
  return out;
}

std::string debug_optional_list(const std::optional<std::vector<std::string>>& items) {
  return items ? "Some(" + debug_list(*items) + ")" : std::string("None");
}

}  // namespace tidemark
