#include "reader/date.h"

#include <array>
#include <chrono>

namespace tidemark::reader {
namespace {

struct Format {
  char separator;  // between the date and the time
  bool seconds;
};

// The order in which the formats are tried.
constexpr std::array<Format, 4> kFormats = {{{'T', true}, {' ', true}, {'T', false}, {' ', false}}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// Reads `min` to `max` digits from the front of `s` (greedily).
bool take_number(std::string_view& s, size_t min, size_t max, int& value) {
  size_t n = 0;
  value = 0;
  while (n < max && n < s.size() && is_digit(s[n])) value = value * 10 + (s[n++] - '0');
  s.remove_prefix(n);
  return n >= min;
}

bool take_char(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

/// Seconds since the epoch when all of `s` matches `f` and names a real time.
std::optional<int64_t> match(std::string_view s, Format f) {
  int year, month, day, hour, minute, second = 0;
  const bool matched = take_number(s, 4, 4, year) && take_char(s, '-') && take_number(s, 1, 2, month) &&
                       take_char(s, '-') && take_number(s, 1, 2, day) && take_char(s, f.separator) &&
                       take_number(s, 1, 2, hour) && take_char(s, ':') && take_number(s, 1, 2, minute) &&
                       (!f.seconds || (take_char(s, ':') && take_number(s, 1, 2, second)));
  if (!matched || !s.empty()) return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year}, std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const int64_t days = sys_days{date}.time_since_epoch().count();
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace

ParsedDate try_parse_date(std::string_view text) {
  std::string working(text);
  if (working.find_first_of("T ") == std::string::npos) working += "T00:00";
  for (const Format& f : kFormats) {
    if (auto seconds = match(working, f)) return {static_cast<double>(*seconds), {}};
  }
  return {std::nullopt, "failed to parse datetime '" + working + "'"};
}

}  // namespace tidemark::reader
