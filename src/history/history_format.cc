/*
 * Builds and takes apart the names of history files. Writing goes from local_stamp through
 * history_file_name, with the extension from extension_for. Reading goes through after_stamp,
 * which splits a path into its stamp and the rest for both history_stamp and
 * is_finished_history_name. The views handed back point into the caller's path, so that string
 * must outlive them.
 */
#include "history/history_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "logging/panic.h"

namespace tidemark {
namespace {

// True for an empty string as well, so callers check the length first.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// The last component of `path` after "signals." + STAMP (+ "_" + NNN),
/// starting at the "." that follows; nothing when the name is not so.
std::optional<std::string_view> after_stamp(std::string_view path, std::string_view& stamp) {
  constexpr std::string_view kPrefix = "signals.";
  constexpr size_t kStampSize = 14;
  // Only the last component counts; a path without a slash is taken whole.
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  if (name.size() < kStampSize || !all_digits(name.substr(0, kStampSize))) return std::nullopt;
  stamp = name.substr(0, kStampSize);
  name.remove_prefix(kStampSize);
  // "_001.msgpack" loses "_001" and leaves ".msgpack". With "_01.msgpack" the three characters are
  // "01.", so nothing is removed and the next test rejects the name. The size check keeps
  // remove_prefix within the view.
  if (name.starts_with('_') && name.size() >= 4 && all_digits(name.substr(1, 3))) name.remove_prefix(4);
  if (!name.starts_with('.')) return std::nullopt;
  return name;
}

// Works on unsigned values, so bytes above 127 sort after ASCII even where char is signed.
unsigned char fold(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') ? static_cast<unsigned char>(u - 'a' + 'A') : u;
}

}  // namespace

std::string extension_for(const std::string& format) { return format == "json" ? "jsons" : "msgpack"; }

std::string local_stamp(std::time_t time) {
  std::tm tm{};
  if (::localtime_r(&time, &tm) == nullptr) {
    TM_PANIC("failed to determine the local time of {}", static_cast<long long>(time));
  }
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  // strftime returns 0 when the text does not fit; a four-digit year takes 14 characters.
  if (n == 0) TM_PANIC("failed to format the local time of {}", static_cast<long long>(time));
  return std::string(buf, n);
}

std::string history_file_name(const std::string& dir, const std::string& stamp, int index, const std::string& ext) {
  if (index == 0) return fmt::format("{}/signals.{}.{}", dir, stamp, ext);
  // Index 7 gives "_007". The padding makes names of the same second sort by number up to 999.
  return fmt::format("{}/signals.{}_{:03}.{}", dir, stamp, index, ext);
}

// Compares folded text both ways, and only when neither side is less do the raw bytes decide: "A"
// comes before "a", yet "a" comes before "_", since it is compared as "A". Distinct names thus
// never tie.
bool name_before(std::string_view a, std::string_view b) {
  const bool folded_less = std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                                        [](char x, char y) { return fold(x) < fold(y); });
  if (folded_less) return true;
  const bool folded_greater = std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(),
                                                           [](char x, char y) { return fold(x) < fold(y); });
  return !folded_greater && a < b;
}

std::optional<std::string_view> history_stamp(std::string_view path) {
  std::string_view stamp;
  if (!after_stamp(path, stamp)) return std::nullopt;
  return stamp;
}

// Needs the 14 digits that history_stamp returns, as nothing is checked here. "19700102000001" is
// one day and one second after the epoch: 86400 + 1 = 86401.
double stamp_as_utc(std::string_view stamp) {
  const auto number = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (stamp[i] - '0');
    return v;
  };
  using namespace std::chrono;
  const sys_days day{year{number(0, 4)} / month(static_cast<unsigned>(number(4, 2))) /
                     std::chrono::day(static_cast<unsigned>(number(6, 2)))};
  return static_cast<double>(day.time_since_epoch().count()) * 86400 + number(8, 2) * 3600 + number(10, 2) * 60 +
         number(12, 2);
}

bool is_finished_history_name(std::string_view path) {
  std::string_view stamp;
  const auto rest = after_stamp(path, stamp);
  // The whole rest must match, so work files ending in ".msgpack_" or ".msgpack.xz_" do not count
  // as finished.
  return rest && *rest == ".msgpack.xz";
}

}  // namespace tidemark
