#pragma once
// The item definition files: UTF-8 text, one item per line "key=T...", where
// T is the type code. A line ends at a line feed, which goes together with
// one carriage return directly before it; a last line without a line feed
// keeps any carriage return. Empty lines, lines starting with "/", ";" or
// "[", and lines without "=" define nothing. The item name is the file's
// prefix, "_" and everything before the first "=", spaces included. A UTF-8
// byte-order mark at the very start of a file is skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qellibsh {

inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

/// Value size in bytes of a type code: "$" 63; "B", "H", "O" 1; "W", "M" 2;
/// "L" 4; "D" 8; nullopt for every other character.
std::optional<int32_t> type_to_size(char32_t code) noexcept;

struct ItemDefinition {
  std::string name;  // prefix + "_" + key, at most 256 bytes
  char type_code;    // one of the codes type_to_size knows

  friend bool operator==(const ItemDefinition&, const ItemDefinition&) = default;
};

/// The lines of a file's contents with the line ending rules above.
std::vector<std::string_view> split_lines(std::string_view contents);

/// True for a line that defines no item.
bool is_skipped_line(std::string_view line) noexcept;

/// The items of one file's contents, in line order, or the first problem:
/// "line N of PATH: ..." (N counts every line from 1). Logs "XLINE" at trace
/// level for each line that is not skipped.
struct ParsedDefinitions {
  std::vector<ItemDefinition> items;  // empty when `error` is set
  std::vector<size_t> lines;          // the line number of each item
  std::optional<std::string> error;
};
ParsedDefinitions parse_definitions(std::string_view prefix, std::string_view contents, std::string_view path);

/// Reads the (prefix, path) pairs in order and returns all their items, the
/// first file's before the second's; logs "THE_COUNT". Every definition
/// line is one item, as the publisher lays out one record per line: a name
/// defined again is a second item of the same name (named in a Warn with
/// both lines), never dropped, so that every later item keeps its own
/// record. A file that cannot be read or a definition that is refused is
/// fatal.
std::vector<ItemDefinition> read_item_definitions(const std::vector<std::pair<std::string, std::string>>& definitions);

}  // namespace qellibsh
