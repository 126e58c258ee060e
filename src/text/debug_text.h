#pragma once
// The debug text form used in log lines: quoted strings with backslash
// escapes, Some(...)/None for optional values, [a, b] for lists.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidemark {

/// `s` between double quotes; '"', '\\', '\t', '\r', '\n' and '\0' get a
/// backslash escape, other control characters and 0x7F become \u{hex}.
/// Bytes that are not valid UTF-8 are shown as \x{hex}.
std::string debug_quote(std::string_view s);

/// "Some(" + debug_quote(*s) + ")" or "None".
std::string debug_optional(const std::optional<std::string>& s);

/// "[" + quoted elements separated by ", " + "]".
std::string debug_list(const std::vector<std::string>& items);

/// "Some([...])" or "None".
std::string debug_optional_list(const std::optional<std::vector<std::string>>& items);

}  // namespace tidemark
