#include "reader/time_forms.h"

#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "logging/log.h"

namespace tidemark::reader {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

/// "-90s", "-10m", "-2h", "-1d": the seconds counted back, or nothing.
std::optional<double> relative_seconds(std::string_view text) {
  if (text.size() < 3 || text.front() != '-') return std::nullopt;
  const std::string_view digits = text.substr(1, text.size() - 2);
  if (!all_digits(digits) || digits.size() > 9) return std::nullopt;
  double unit = 0;
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default: return std::nullopt;
  }
  return number(digits) * unit;
}

/// A zone at the end of `text` ("Z", "+01:00", "+0100", "-05:00"): its
/// offset east of UTC in seconds, with `text` shortened to what precedes it.
std::optional<int> take_zone(std::string_view& text) {
  if (text.ends_with('Z')) {
    text.remove_suffix(1);
    return 0;
  }
  const auto offset = [&](size_t len, std::string_view hh, std::string_view mm) -> std::optional<int> {
    const char sign = text[text.size() - len];
    if ((sign != '+' && sign != '-') || !all_digits(hh) || !all_digits(mm)) return std::nullopt;
    if (number(hh) > 23 || number(mm) > 59) return std::nullopt;
    text.remove_suffix(len);
    return (sign == '-' ? -1 : 1) * (number(hh) * 3600 + number(mm) * 60);
  };
  const size_t n = text.size();
  if (n > 6 && text[n - 3] == ':') return offset(6, text.substr(n - 5, 2), text.substr(n - 2));
  if (n > 5) return offset(5, text.substr(n - 4, 2), text.substr(n - 2));
  return std::nullopt;
}

void read_zone_once() {
  static const bool read = (::tzset(), true);
  (void)read;
}

/// The local zone's offset east of UTC at the instant `t`.
std::optional<long> local_offset(double t) {
  const time_t s = static_cast<time_t>(std::floor(t));
  struct tm tm;
  if (::localtime_r(&s, &tm) == nullptr) return std::nullopt;
  return tm.tm_gmtoff;
}

std::string offset_text(long offset) {
  const long a = std::labs(offset);
  return fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

/// The instants whose local time is `wall` (a local date and time counted
/// as if it were UTC): one normally, none in a gap, two in an overlap.
std::set<double> local_instants(double wall) {
  read_zone_once();
  std::set<double> found;
  for (double probe : {wall - 86400, wall, wall + 86400}) {
    const std::optional<long> offset = local_offset(probe);
    if (!offset) continue;
    const double t = wall - static_cast<double>(*offset);
    if (local_offset(t) == offset) found.insert(t);
  }
  return found;
}

ParsedDate local_time(std::string_view text, double wall) {
  const std::set<double> instants = local_instants(wall);
  if (instants.size() == 1) return {*instants.begin(), {}};
  if (instants.empty()) {
    return {std::nullopt,
            fmt::format("local time '{}' does not exist: the local time zone skips it (a "
                        "daylight-saving gap); give the time with its zone, such as +01:00",
                        text)};
  }
  return {std::nullopt,
          fmt::format("local time '{}' is ambiguous: the local time zone shows it twice (a "
                      "daylight-saving overlap), at {} and at {}; add the one meant to the time",
                      text, offset_text(*local_offset(*instants.begin())),
                      offset_text(*local_offset(*instants.rbegin())))};
}

}  // namespace

double wall_clock_now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

ParsedDate parse_time(std::string_view text, const TimeForms& forms) {
  if (text == "now") return {forms.now, {}};
  if (const auto back = relative_seconds(text)) return {forms.now - *back, {}};
  std::string_view base = text;
  if (const std::optional<int> zone = take_zone(base)) {
    const ParsedDate wall = try_parse_date(base);
    if (wall.time) return {*wall.time - *zone, {}};
    return try_parse_date(text);
  }
  const ParsedDate wall = try_parse_date(text);
  if (!wall.time || !forms.local) return wall;
  return local_time(text, *wall.time);
}

std::string accepted_time_forms(const TimeForms& forms) {
  return fmt::format(
      "accepted times: now; -90s, -10m, -2h, -1d (counted back from now); YYYY-MM-DD, "
      "\"YYYY-MM-DD HH:MM[:SS]\", YYYY-MM-DDTHH:MM[:SS] (a date alone means midnight), each "
      "optionally followed by a zone: Z, +01:00, +0100, -05:00. A time without a zone is {}.",
      forms.local ? "local time (--local)" : "UTC (with --local: local time)");
}

bool parse_time_option(const std::optional<std::string>& text, std::optional<double>& time,
                       const TimeForms& forms, const char* target) {
  if (!text) return true;
  const ParsedDate parsed = parse_time(*text, forms);
  if (parsed.time) {
    time = parsed.time;
    return true;
  }
  LOG_ERROR(target, "{}", parsed.error);
  const std::string help = accepted_time_forms(forms) + "\n";
  [[maybe_unused]] const ssize_t ignored = ::write(2, help.data(), help.size());
  return false;
}

std::string iso_time(double t, bool local) {
  if (!std::isfinite(t) || std::fabs(t) > 1e14) return {};
  const auto ms = static_cast<int64_t>(std::floor(t * 1000 + 0.5));
  const int64_t whole = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  const time_t s = static_cast<time_t>(whole);
  read_zone_once();
  struct tm tm;
  if ((local ? ::localtime_r(&s, &tm) : ::gmtime_r(&s, &tm)) == nullptr) return {};
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03}{}", std::string_view(buf, n), ms - whole * 1000,
                     local ? offset_text(tm.tm_gmtoff) : "Z");
}

}  // namespace tidemark::reader
