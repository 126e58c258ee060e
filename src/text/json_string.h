#pragma once
// One writer of JSON strings for every JSON this project writes: the records
// (the reader's output and "jsons" files), the trend page's data and the
// server's answers. Each writes the same grammar, but what it escapes
// differs by where the text goes; `JsonStringRules` names each difference,
// and the three sets in use are constants below. `"` and `\` are always
// escaped with a backslash, bytes below 0x20 always escaped; every other
// byte is copied unless a rule says otherwise.

#include <cstddef>
#include <string>
#include <string_view>

namespace tidemark {

struct JsonStringRules {
  /// \b \t \n \f \r for those control bytes; without it every control byte
  /// is written \u00XX.
  bool short_escapes = false;
  /// '<', '>' and '&' as \u003c, \u003e, \u0026, so that the text may stand
  /// inside an HTML <script> element ("</script>" can never appear).
  bool script_safe = false;
  /// 0x7f (DEL) as \u007f.
  bool escape_delete = false;
  /// A byte that starts no well-formed UTF-8 sequence becomes \ufffd; with
  /// it the output is always valid UTF-8.
  bool replace_bad_utf8 = false;
};

/// Records: only the bytes JSON requires, with the short escapes; any other
/// byte, UTF-8 or not, is copied as it is.
inline constexpr JsonStringRules kRecordJson{.short_escapes = true};
/// The data of the trend page, inside its <script> element.
inline constexpr JsonStringRules kPageJson{.script_safe = true};
/// The server's answers: script-safe, DEL escaped, always valid UTF-8.
inline constexpr JsonStringRules kApiJson{.script_safe = true, .escape_delete = true, .replace_bad_utf8 = true};

/// The most bytes `write_json_string` writes for `n` bytes of text (quotes
/// included: every byte escaped as six at worst).
constexpr size_t json_string_room(size_t n) { return 2 + 6 * n; }

/// Writes `s` as a quoted JSON string at `out`, which has room for
/// json_string_room(s.size()) bytes; returns the end of what it wrote.
char* write_json_string(char* out, std::string_view s, const JsonStringRules& rules);

/// Appends `s` as a quoted JSON string to `out`.
void append_json_string(std::string& out, std::string_view s, const JsonStringRules& rules);

}  // namespace tidemark
