#include "reader/history_status.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "fileio/file_status.h"
#include "fileio/list_dir.h"
#include "history/history_format.h"
#include "history/lock_holder.h"
#include "reader/history_dir_check.h"
#include "reader/record_reader.h"
#include "reader/work_file_tail.h"

namespace tidemark::reader {
namespace {

struct Entry {
  std::string path;
  uint64_t size = 0;
  double mtime = 0;
};

double mtime_of(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

/// The history files of `dir` (regular files with a history file's name),
/// split into work files and the rest.
void list_history(const std::string& dir, std::vector<Entry>& work, std::vector<Entry>& finished) {
  std::vector<std::string> names;
  if (try_list_dir(dir, names)) return;
  for (const auto& name : names) {
    if (!history_stamp(name)) continue;
    Entry e{dir + "/" + name};
    const auto st = link_status(e.path);
    if (!st || !S_ISREG(st->st_mode)) continue;
    e.size = static_cast<uint64_t>(st->st_size);
    e.mtime = mtime_of(*st);
    if (name.ends_with(kXzWorkSuffix)) continue;  // the compressed twin of a work file
    (name.ends_with(kWorkSuffix) ? work : finished).push_back(std::move(e));
  }
}

std::optional<double> first_record_t(const std::string& path, Encoding encoding) {
  const FirstRecord first = read_first_record(path, encoding);
  return first.result.record ? std::optional<double>(get_t(*first.result.record)) : std::nullopt;
}

/// The file being written (the work file with the newest name) and its newest records.
void look_at_work_file(const std::vector<Entry>& work, HistoryStatus& out) {
  if (work.empty()) return;
  const Entry& newest = *std::max_element(work.begin(), work.end(),
                                          [](const Entry& a, const Entry& b) { return name_before(a.path, b.path); });
  out.work_file = newest.path;
  out.last_write = newest.mtime;
  if (!is_msgpack_work_file(newest.path)) return;  // a JSON work file: its last write says enough
  out.work_since = first_record_t(newest.path, Encoding::kPlain);
  const WorkFileTail tail = read_work_file_tail(newest.path, kRateSpan);
  if (tail.records.empty()) return;
  const double first = get_t(tail.records.front());
  out.newest_t = get_t(tail.records.back());
  // Over the last minute, or the part of it the work file holds.
  out.rate_span = std::min(kRateSpan, *out.newest_t - (tail.from_start ? first : *out.newest_t - kRateSpan));
  if (out.rate_span > 0) out.records_per_s = static_cast<double>(tail.records.size() - 1) / out.rate_span;
}

/// The bytes of the files finished within the growth span before `now`,
/// over the time they cover: from the end of the file before them (or the
/// first record of the oldest of them) to the end of the newest.
void look_at_growth(std::vector<Entry> finished, double now, HistoryStatus& out) {
  std::sort(finished.begin(), finished.end(), [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
  if (!finished.empty()) out.last_finished = finished.back().mtime;
  const double from = now - kGrowthSpan;
  const auto in_span = std::find_if(finished.begin(), finished.end(), [&](const Entry& e) { return e.mtime >= from; });
  if (in_span == finished.end()) return;
  uint64_t bytes = 0;
  for (auto it = in_span; it != finished.end(); ++it) bytes += it->size;
  out.finished_files = static_cast<int>(finished.end() - in_span);
  std::optional<double> start;
  if (in_span != finished.begin()) {
    start = std::max(from, std::prev(in_span)->mtime);
  } else {
    start = first_record_t(in_span->path, Encoding::kXz);
  }
  const double covered = finished.back().mtime - start.value_or(finished.back().mtime);
  if (covered >= 3600) out.bytes_per_day = static_cast<double>(bytes) / covered * 86400;
}

}  // namespace

HistoryStatus history_status(const std::string& dir, double now) {
  HistoryStatus out;
  out.dir = dir;
  out.problem = history_dir_problem(dir);
  if (out.problem) return out;
  const LockHolder holder = recorder_lock_holder(dir);
  out.lock_file = holder.lock_file;
  out.recorder_pid = holder.pid;
  out.recorder_command = holder.command;
  std::vector<Entry> work, finished;
  list_history(dir, work, finished);
  look_at_work_file(work, out);
  look_at_growth(std::move(finished), now, out);
  out.free_bytes = free_space(dir);
  return out;
}

std::optional<std::string> status_problem(const HistoryStatus& status, double now, double stale) {
  if (status.problem) return *status.problem;
  if (!status.recorder_pid) {
    return status.lock_file ? "no recorder is running: none holds the history directory's lock"
                            : "no recorder is running: none has locked this history directory";
  }
  const std::optional<double> last = status.newest_t ? status.newest_t : status.last_write;
  if (!last) return "the recorder (process " + std::to_string(*status.recorder_pid) + ") has written no record yet";
  const double age = now - *last;
  if (age > stale) {
    return fmt::format("the newest {} is {:.1f} s old, more than {} s: the recorder (process {}) is not recording",
                       status.newest_t ? "record" : "write", age, stale, *status.recorder_pid);
  }
  return std::nullopt;
}

}  // namespace tidemark::reader
