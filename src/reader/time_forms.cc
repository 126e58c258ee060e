/*
 * Turns command-line time texts into seconds since 1970, and such seconds back into text.
 * parse_time tries the self-contained forms first (now, relative, epoch), then peels the zone and
 * the fraction off the end and leaves the rest to try_parse_date, whose result counts as UTC until
 * a zone or the local offset is applied. Local times go through local_instants, which finds zero,
 * one or two matching instants. The writing functions share wall_time, which rounds to
 * milliseconds before it splits the time into fields.
 */
#include "reader/time_forms.h"

#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "fileio/fileio.h"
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

// Expects digits alone, and few enough for an int; the callers check both first.
int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

/// "-90s", "-10m", "-2h", "-1d": the seconds counted back, or nothing.
std::optional<double> relative_seconds(std::string_view text) {
  // The shortest form is a minus, one digit and a unit, so "-m" stops here.
  if (text.size() < 3 || text.front() != '-') return std::nullopt;
  const std::string_view digits = text.substr(1, text.size() - 2);
  // Nine digits at most keep number() within an int.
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
  // Shortens `text` only once sign, digits and range have all passed, so a refused zone leaves it
  // whole. "-05:00" gives -18000.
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
  // localtime_r is not required to read TZ itself, so tzset has to run before it. The static makes
  // that happen once per process; a later change of TZ needs its own tzset call.
  static const bool read = (::tzset(), true);
  (void)read;
}

/// The local zone's offset east of UTC at the instant `t`.
std::optional<long> local_offset(double t) {
  // floor, because a plain cast would round times before 1970 up towards zero.
  const time_t s = static_cast<time_t>(std::floor(t));
  struct tm tm;
  if (::localtime_r(&s, &tm) == nullptr) return std::nullopt;
  return tm.tm_gmtoff;
}

std::string offset_text(long offset) {
  // The sign is written separately, so the divisions work on a positive number: -19800 becomes
  // "-05:30".
  const long a = std::labs(offset);
  return fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

ParsedDate local_time(std::string_view text, double wall) {
  const std::set<double> instants = local_instants(wall);
  if (instants.size() == 1) return {*instants.begin(), {}};
  if (instants.empty()) {
    return {std::nullopt, fmt::format("local time '{}' does not exist: the local time zone skips it (a "
                                      "daylight-saving gap); give the time with its zone, such as +01:00",
                                      text)};
  }
  // The set is in ascending order, so the earlier instant's offset comes first. Both offsets
  // exist, since local_instants keeps no instant without one.
  return {std::nullopt, fmt::format("local time '{}' is ambiguous: the local time zone shows it twice (a "
                                    "daylight-saving overlap), at {} and at {}; add the one meant to the time",
                                    text, offset_text(*local_offset(*instants.begin())),
                                    offset_text(*local_offset(*instants.rbegin())))};
}

/// "@1714566600.25": seconds since 1970, as the records' t.
std::optional<double> epoch_seconds(std::string_view text) {
  if (text.size() < 2 || text.front() != '@') return std::nullopt;
  text.remove_prefix(1);
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (!all_digits(whole) || whole.size() > 12) return std::nullopt;
  // A dot must have digits after it, so "@5." is refused.
  if (dot != std::string_view::npos && (!all_digits(frac) || frac.size() > 9)) return std::nullopt;
  return std::stod(std::string(text));
}

/// "13:10", "13:10:30", "13:10:30.5": a time of day with no date.
bool is_time_of_day(std::string_view text) {
  // Checks the shape, not the range: "25:10" passes here and is refused once the date is put
  // before it.
  if (text.size() < 5 || !all_digits(text.substr(0, 2)) || text[2] != ':' || !all_digits(text.substr(3, 2))) {
    return false;
  }
  text.remove_prefix(5);
  if (text.empty()) return true;
  if (text.size() < 3 || text[0] != ':' || !all_digits(text.substr(1, 2))) return false;
  text.remove_prefix(3);
  return text.empty() || (text[0] == '.' && all_digits(text.substr(1)));
}

/// Today's date, "YYYY-MM-DD", in the zone a time is read in: `zone` (its
/// offset east of UTC), else local time with --local, else UTC.
std::string today(const TimeForms& forms, std::optional<int> zone) {
  read_zone_once();
  // Shifting the instant by the zone lets gmtime_r give that zone's date: 20:00Z on 1 May at
  // +05:00 is 01:00 on 2 May.
  const auto now = static_cast<time_t>(std::floor(forms.now)) + (zone ? *zone : 0);
  struct tm tm;
  if ((!zone && forms.local ? ::localtime_r(&now, &tm) : ::gmtime_r(&now, &tm)) == nullptr) return {};
  char buf[16];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm));
}

/// Takes the fraction of a second off a time with seconds ("….250" after
/// "HH:MM:SS") and returns it; 0 when there is none.
double take_fraction(std::string_view& text) {
  const size_t dot = text.rfind('.');
  // After "HH:MM:SS" only.
  if (dot == std::string_view::npos || dot < 8 || text[dot - 3] != ':' || text[dot - 6] != ':') return 0;
  const std::string_view digits = text.substr(dot + 1);
  if (!all_digits(digits) || digits.size() > 9 || !all_digits(text.substr(dot - 2, 2))) return 0;
  text = text.substr(0, dot);
  return std::stod("0." + std::string(digits));
}

}  // namespace

std::set<double> local_instants(double wall) {
  read_zone_once();
  std::set<double> found;
  // The offsets a day before and after cover both sides of a zone change near `wall`. An offset
  // counts only if it is in force at the instant it leads to. In Berlin, 02:30 on 2026-10-25 gives
  // 00:30Z with +02:00 and 01:30Z with +01:00, and both hold; on 2026-03-29 neither does, so the
  // set is empty.
  for (double probe : {wall - 86400, wall, wall + 86400}) {
    const std::optional<long> offset = local_offset(probe);
    if (!offset) continue;
    const double t = wall - static_cast<double>(*offset);
    if (local_offset(t) == offset) found.insert(t);
  }
  return found;
}

double wall_clock_now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

ParsedDate parse_time(std::string_view text, const TimeForms& forms) {
  if (text == "now") return {forms.now, {}};
  if (const auto back = relative_seconds(text)) return {forms.now - *back, {}};
  if (const auto epoch = epoch_seconds(text)) return {*epoch, {}};
  std::string_view base = text;
  // The zone comes off before the fraction, because it stands last in the text.
  const std::optional<int> zone = take_zone(base);
  // A time of day alone is today's, in the zone it is read in.
  std::string completed;
  if (is_time_of_day(base)) {
    completed = today(forms, zone) + " " + std::string(base);
    // `base` is only a view, so `completed` is declared outside this block to outlive it.
    base = completed;
  }
  const double fraction = take_fraction(base);
  const ParsedDate wall = try_parse_date(base);
  // A text no form reads gets the error of the whole text, as typed.
  if (!wall.time) return try_parse_date(text);
  // An offset east of UTC is subtracted: 05:00 at -05:00 is 05:00 plus 18000 seconds, so 10:00Z.
  if (zone) return {*wall.time - *zone + fraction, {}};
  if (!forms.local) return {*wall.time + fraction, {}};
  ParsedDate local = local_time(text, *wall.time);
  // Added last, so the search for local instants works on whole seconds.
  if (local.time) *local.time += fraction;
  return local;
}

std::string accepted_time_forms(const TimeForms& forms) {
  return fmt::format(
      "accepted times: now; -90s, -10m, -2h, -1d (counted back from now); @SECONDS (since 1970, "
      "as a record's t, fractions allowed); YYYY-MM-DD, \"YYYY-MM-DD HH:MM[:SS[.fff]]\", "
      "YYYY-MM-DDTHH:MM[:SS[.fff]] (a date alone means midnight), HH:MM[:SS[.fff]] (today), each "
      "optionally followed by a zone: Z, +01:00, +0100, -05:00. A time without a zone is {}.",
      forms.local ? "local time (--local)" : "UTC (with --local: local time)");
}

bool parse_time_option(const char* option, const std::optional<std::string>& text, std::optional<double>& time,
                       const TimeForms& forms, const char* target) {
  // An absent or refused text leaves `time` as the caller set it.
  if (!text) return true;
  const ParsedDate parsed = parse_time(*text, forms);
  if (parsed.time) {
    time = parsed.time;
    return true;
  }
  LOG_ERROR(target, "{}", parsed.error);
  const std::string help =
      fmt::format("{} \"{}\" is no time that this reader reads; {}\n", option, *text, accepted_time_forms(forms));
  (void)write_all(STDERR_FILENO, help);  // nowhere to say that standard error is gone
  return false;
}

namespace {

/// `t` broken down in UTC or local time, with its milliseconds (rounded).
struct WallTime {
  struct tm tm {};
  int64_t ms = 0;
};
std::optional<WallTime> wall_time(double t, bool local) {
  // The bound keeps t * 1000 well inside int64_t, and NaN is stopped here too.
  if (!std::isfinite(t) || std::fabs(t) > 1e14) return std::nullopt;
  // Rounding comes before the split so that a carry reaches the seconds: 59.9996 becomes the next
  // full minute, not 59 with 1000 ms.
  const auto ms = static_cast<int64_t>(std::floor(t * 1000 + 0.5));
  // Division rounded down, which keeps the milliseconds between 0 and 999 before 1970 as well:
  // -0.5 gives ms -500, whole -1 and a rest of 500.
  const int64_t whole = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  const time_t s = static_cast<time_t>(whole);
  read_zone_once();
  WallTime w;
  if ((local ? ::localtime_r(&s, &w.tm) : ::gmtime_r(&s, &w.tm)) == nullptr) return std::nullopt;
  w.ms = ms - whole * 1000;
  return w;
}

std::string with_ms(const WallTime& w, const char* form) {
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, form, &w.tm);
  // Uses the length strftime returned; the buffer is ample for the two forms passed in.
  return fmt::format("{}.{:03}", std::string_view(buf, n), w.ms);
}

}  // namespace

std::string iso_time(double t, bool local) {
  const auto w = wall_time(t, local);
  if (!w) return {};
  return with_ms(*w, "%Y-%m-%dT%H:%M:%S") + (local ? offset_text(w->tm.tm_gmtoff) : "Z");
}

std::string sheet_time(double t, bool local) {
  const auto w = wall_time(t, local);
  return w ? with_ms(*w, "%Y-%m-%d %H:%M:%S") : std::string();
}

std::string utc_offset(double t) {
  const auto w = wall_time(t, true);
  return w ? offset_text(w->tm.tm_gmtoff) : std::string();
}

std::string local_zone_name() {
  read_zone_once();
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    // POSIX allows a colon before the zone in TZ; it is not part of the name.
    return tz[0] == ':' ? tz + 1 : tz;
  }
  std::error_code ec;
  const std::string target = std::filesystem::read_symlink("/etc/localtime", ec).string();
  // Nine is the length of "zoneinfo/", so "/usr/share/zoneinfo/Europe/Berlin" yields
  // "Europe/Berlin". If the link cannot be read, `ec` is set and the general name below is used.
  if (const size_t at = target.find("zoneinfo/"); !ec && at != std::string::npos) return target.substr(at + 9);
  return "local time";
}

}  // namespace tidemark::reader
