/*
 * Turns item definition files into one list of items in which position matters as well as name.
 * For each (prefix, path) pair the file is read whole, split into lines and parsed, and its items
 * are appended in order. A problem found while parsing travels back as text and becomes a panic
 * only in read_item_definitions, so parse_definitions can be used without ending the program. The
 * split lines are views into the file's text, while items own their names and can outlive it.
 */
#include "definitions.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "fileio/file_status.h"
#include "fileio/fileio.h"
#include "item_raw.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "text/debug_text.h"
#include "text/utf8.h"

namespace qellibsh {
namespace {

constexpr const char* kTarget = "qellibsh";

// The whole file.
std::string read_file(const std::string& path) {
  const tidemark::UniqueFd fd = tidemark::open_file(path, O_RDONLY);
  if (!fd) {
    TM_PANIC("could not open item definition file {}: {}", path, std::strerror(errno));
  }
  std::string contents;
  const int error = tidemark::read_to_end(fd.get(), contents);
  // A directory gets this far: opening it read-only succeeds and the read then fails.
  if (error != 0) {
    TM_PANIC("could not read item definition file {}: {}", path, std::strerror(error));
  }
  return contents;
}

// The item of a kept line, or the problem with it.
std::optional<std::string> parse_line(std::string_view prefix, std::string_view line, ItemDefinition& item) {
  // The caller passes only lines that contain "=", so eq is a real position; with npos, eq + 1
  // would wrap to 0 and the whole line would pass for the type code.
  const size_t eq = line.find('=');
  const std::string_view rest = line.substr(eq + 1);
  if (rest.empty()) return fmt::format("no type code after \"=\" in {}", tidemark::debug_quote(line));
  item.name = fmt::format("{}_{}", prefix, line.substr(0, eq));
  if (item.name.size() > kNameSize) {
    return fmt::format("item name {} is {} bytes long, more than the {} bytes a record holds",
                       tidemark::debug_quote(item.name), item.name.size(), kNameSize);
  }
  // Takes the whole first character, so that the message shows "é" and not half of it. Whatever
  // follows the code is ignored: "x=Dyz=L" is item x of type D.
  const size_t code_length = tidemark::utf8_sequence_length(rest);
  const std::string_view code = rest.substr(0, code_length);
  if (code_length != 1 || !type_to_size(static_cast<unsigned char>(code[0]))) {
    return fmt::format(
        "unknown type code {} (known: \"$\", \"B\", \"H\", \"O\", \"W\", \"M\", "
        "\"L\", \"D\")",
        tidemark::debug_quote(code));
  }
  item.type_code = code[0];
  return std::nullopt;
}

}  // namespace

std::optional<int32_t> type_to_size(char32_t code) noexcept {
  switch (code) {
    case U'$': return 63;
    case U'B':
    case U'H':
    case U'O': return 1;
    case U'W':
    case U'M': return 2;
    case U'L': return 4;
    case U'D': return 8;
    default: return std::nullopt;
  }
}

std::vector<std::string_view> split_lines(std::string_view contents) {
  std::vector<std::string_view> lines;
  // Text that ends with a line feed leaves nothing over, so "a" and a line feed give one line and
  // no empty second one.
  while (!contents.empty()) {
    const size_t lf = contents.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(contents);
      break;
    }
    std::string_view line = contents.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    contents.remove_prefix(lf + 1);
  }
  return lines;
}

// Only the very first byte marks a line as skipped; with spaces before it, "  //AI_1=D" defines an
// item.
bool is_skipped_line(std::string_view line) noexcept {
  if (line.empty()) return true;
  const char first = line.front();
  return first == '/' || first == ';' || first == '[' || line.find('=') == std::string_view::npos;
}

ParsedDefinitions parse_definitions(std::string_view prefix, std::string_view contents, std::string_view path) {
  ParsedDefinitions out;
  // Editors on Windows start UTF-8 files with a byte-order mark; it is no
  // part of the first key.
  if (contents.starts_with(kByteOrderMark)) contents.remove_prefix(kByteOrderMark.size());
  size_t number = 0;
  for (const std::string_view line : split_lines(contents)) {
    ++number;
    std::optional<std::string> problem;
    // Checked before the skip rules, so bad bytes are refused in a comment line too.
    if (!tidemark::is_valid_utf8(line)) {
      problem = fmt::format("{} is not valid UTF-8 text", tidemark::debug_quote(line));
    } else if (!is_skipped_line(line)) {
      LOG_TRACE(kTarget, "XLINE {}", line);
      // The item is appended before it is parsed, and a refusal can leave it half filled; the
      // clearing below removes it.
      problem = parse_line(prefix, line, out.items.emplace_back());
      out.lines.push_back(number);
    }
    if (problem) {
      out.items.clear();
      out.lines.clear();
      out.error = fmt::format("line {} of {}: {}", number, path, *problem);
      return out;
    }
  }
  return out;
}

std::vector<ItemDefinition> read_item_definitions(const std::vector<std::pair<std::string, std::string>>& definitions) {
  std::vector<ItemDefinition> items;
  std::unordered_map<std::string, std::string> defined_at;  // item name -> "line N of PATH"
  for (const auto& [prefix, path] : definitions) {
    ParsedDefinitions parsed = parse_definitions(prefix, read_file(path), path);
    if (parsed.error) TM_PANIC("{}", *parsed.error);
    for (size_t i = 0; i < parsed.items.size(); ++i) {
      std::string where = fmt::format("line {} of {}", parsed.lines[i], path);
      // emplace keeps an existing entry, so a third definition is still reported against the
      // first. It must run before the move below, which takes the name away.
      const auto [first, is_new] = defined_at.emplace(parsed.items[i].name, where);
      if (!is_new) {
        // The publisher lays out one record per line whatever its name, so
        // the line keeps its own record: dropping it would shift every later
        // item onto its neighbour's record.
        LOG_WARN(kTarget,
                 "{}: item {} is defined again (first on {}): both lines keep their own "
                 "record in the region and are recorded under the same name",
                 where, tidemark::debug_quote(parsed.items[i].name), first->second);
      }
      items.push_back(std::move(parsed.items[i]));
    }
  }
  LOG_TRACE(kTarget, "THE_COUNT {}", items.size());
  return items;
}

}  // namespace qellibsh
