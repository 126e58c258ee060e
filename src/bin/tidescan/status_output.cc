/*
 * Turns a HistoryStatus into the two forms of the status report, lines for people and one JSON
 * object for programs. Both take the current time from the caller, subtract recorded times from it
 * to get ages, and share days_left() for the forecast. A missing fact is left out of the text or
 * put in words there, while the JSON keeps its member and writes null.
 */
#include "status_output.h"

#include <iterator>

#include <fmt/format.h>

#include "reader/time_forms.h"
#include "record/codec.h"
#include "record/float_text.h"

namespace tidemark::scan {
namespace {

/// Bytes in decimal units, as the file system tools print them with -H.
std::string byte_text(double bytes) {
  constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB"};
  size_t unit = 0;
  // Stops at PB, the last unit, however large the number. 1500000 is divided twice and gives "1.5
  // MB"; 999 is not divided and gives "999 B".
  while (bytes >= 1000 && unit + 1 < std::size(kUnits)) {
    bytes /= 1000;
    ++unit;
  }
  return unit == 0 ? fmt::format("{:.0f} B", bytes) : fmt::format("{:.1f} {}", bytes, kUnits[unit]);
}

/// How many days the free space lasts at the growth rate.
std::optional<double> days_left(const reader::HistoryStatus& s) {
  // Without growth there is no end to forecast, and the test also keeps a zero or negative rate
  // out of the division. 500 GB free at 2 GB a day gives 250 days.
  if (!s.free_bytes || !s.bytes_per_day || *s.bytes_per_day <= 0) return std::nullopt;
  return static_cast<double>(*s.free_bytes) / *s.bytes_per_day;
}

/// A JSON member ",\"name\":value", the value null when absent.
void json_member(std::string& out, const char* name, const std::optional<double>& v) {
  // The comma comes first, so a member must already stand in the object; the name goes in
  // unescaped.
  out += fmt::format(",\"{}\":", name);
  if (v) {
    append_json_f64(out, *v);
  } else {
    out += "null";
  }
}

}  // namespace

std::string status_text(const reader::HistoryStatus& s, double now, bool local,
                        const std::optional<std::string>& problem) {
  std::string out = "history directory: " + s.dir + "\n";
  if (s.problem) return out + "status: " + *problem + "\n";
  if (s.recorder_pid) {
    out += fmt::format("recorder: process {}{} holds the directory\n", *s.recorder_pid,
                       s.recorder_command.empty() ? "" : " (\"" + s.recorder_command + "\")");
  } else {
    out += "recorder: none holds the directory\n";
  }
  if (s.work_file.empty()) {
    out += "writing: no file\n";
  } else {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    out += "writing: " + s.work_file.substr(s.work_file.rfind('/') + 1);
    if (s.work_since) out += " since " + reader::iso_time(*s.work_since, local);
    out += "\n";
  }
  if (s.newest_t) {
    // The time of the last write stands in only when no newest record is known.
    out += fmt::format("newest record: {}, {:.1f} s ago\n", reader::iso_time(*s.newest_t, local), now - *s.newest_t);
  } else if (s.last_write) {
    out += fmt::format("last write: {}, {:.1f} s ago\n", reader::iso_time(*s.last_write, local), now - *s.last_write);
  }
  if (s.last_finished) {
    out += fmt::format("last file finished: {}, {:.1f} s ago\n", reader::iso_time(*s.last_finished, local),
                       now - *s.last_finished);
  }
  if (s.records_per_s)
    out += fmt::format("records a second: {:.1f} over the last {:.0f} s\n", *s.records_per_s, s.rate_span);
  if (s.bytes_per_day) {
    out += fmt::format("growth: {} a day ({} files finished in the last 7 days)\n", byte_text(*s.bytes_per_day),
                       s.finished_files);
  } else {
    out += "growth: not known yet (no file finished in the last 7 days that covers an hour)\n";
  }
  if (s.free_bytes) {
    out += "free space: " + byte_text(static_cast<double>(*s.free_bytes));
    if (const auto days = days_left(s)) out += fmt::format(", about {:.0f} days at that rate", *days);
    out += "\n";
  }
  return out + "status: " + (problem ? *problem : std::string("recording")) + "\n";
}

std::string status_json(const reader::HistoryStatus& s, double now, const std::optional<std::string>& problem) {
  std::string out = "{\"history_dir\":";
  append_json_string(out, s.dir);
  // With a problem the text stops after the key, and the next line must add the value; without one
  // the null is already in it.
  out += problem ? ",\"recording\":false,\"problem\":" : ",\"recording\":true,\"problem\":null";
  if (problem) append_json_string(out, *problem);
  out += ",\"recorder_pid\":" + (s.recorder_pid ? std::to_string(*s.recorder_pid) : std::string("null"));
  out += ",\"work_file\":";
  if (s.work_file.empty()) {
    out += "null";
  } else {
    append_json_string(out, s.work_file);
  }
  // An absent time stays absent, so json_member() writes null for the age instead of a number
  // counted from 0.
  const auto age = [&](const std::optional<double>& t) { return t ? std::optional<double>(now - *t) : std::nullopt; };
  json_member(out, "work_since", s.work_since);
  json_member(out, "newest_t", s.newest_t);
  json_member(out, "newest_age_s", age(s.newest_t));
  json_member(out, "last_write", s.last_write);
  json_member(out, "last_finished", s.last_finished);
  json_member(out, "records_per_s", s.records_per_s);
  json_member(out, "bytes_per_day", s.bytes_per_day);
  out += ",\"free_bytes\":" + (s.free_bytes ? std::to_string(*s.free_bytes) : std::string("null"));
  json_member(out, "days_left", days_left(s));
  return out + "}\n";
}

}  // namespace tidemark::scan
