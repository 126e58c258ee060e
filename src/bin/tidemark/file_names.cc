#include "file_names.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "logging/panic.h"

namespace tidemark {
namespace {

constexpr int kMaxIndex = 999;

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string extension_for(const std::string& format) {
  return format == "json" ? "jsons" : "msgpack";
}

std::string local_stamp(std::time_t time) {
  std::tm tm{};
  if (::localtime_r(&time, &tm) == nullptr) {
    TM_PANIC("failed to determine the local time of {}", static_cast<long long>(time));
  }
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  if (n == 0) TM_PANIC("failed to format the local time of {}", static_cast<long long>(time));
  return std::string(buf, n);
}

bool base_name_in_use(const std::string& base) {
  return exists(base + "_") || exists(base + ".xz_") || exists(base + ".xz") || exists(base);
}

std::string HistoryNames::name(const std::string& stamp, int index) const {
  if (index == 0) return fmt::format("{}/signals.{}.{}", dir_, stamp, ext_);
  return fmt::format("{}/signals.{}_{:03}.{}", dir_, stamp, index, ext_);
}

std::string HistoryNames::next(std::time_t now) {
  const std::string stamp = local_stamp(now);
  int index = stamp == last_stamp_ ? last_index_ + 1 : 0;
  while (index <= kMaxIndex && base_name_in_use(name(stamp, index))) ++index;
  if (index > kMaxIndex) TM_PANIC("no free signals file name for the second {}", stamp);
  last_stamp_ = stamp;
  last_index_ = index;
  return name(stamp, index);
}

}  // namespace tidemark
