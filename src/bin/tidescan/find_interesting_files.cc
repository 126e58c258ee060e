/*
 * Narrows a list of history files to those an interval needs, judged by the time of each file's
 * first record. Both selection functions count on candidates ordered by time, since they stop at
 * the first one past until. find_interesting_files drops files that start before since, while
 * find_files_reaching_window holds back the latest of them, because its later records may lie
 * inside the window.
 */
#include "find_interesting_files.h"

#include <sys/stat.h>

#include <unordered_set>
#include <utility>

#include "history/history_format.h"
#include "logging/log.h"
#include "record_reader.h"
#include "text/debug_text.h"

namespace tidemark::scan {
namespace {

constexpr const char* kTarget = "tidescan";

/// The time of the first record of `path`, or nothing (with a log line).
std::optional<double> first_record_time(const std::string& path, bool named, bool plain = false) {
  // Only the first record is wanted: no read-ahead thread.
  auto opened = plain ? RecordReader::open_plain(path, RecordReader::Mode::kDirect)
                      : RecordReader::open(path, RecordReader::Mode::kDirect);
  if (!opened.reader) {
    if (named) {
      LOG_WARN(kTarget, "skipping {}: cannot open it: {}", debug_quote(path), opened.error);
    } else {
      LOG_DEBUG(kTarget, "skipping {}: cannot open it: {}", debug_quote(path), opened.error);
    }
    return std::nullopt;
  }
  const DecodeResult first = opened.reader->next();
  if (!first.record) {
    LOG_DEBUG(kTarget, "skipping {}: no first record: {}", debug_quote(path), first.error);
    return std::nullopt;
  }
  return get_t(*first.record);
}

// A FIFO or pipe (`tidescan <(...)`): what its first open reads is gone for
// the second. Only named files can be pipes; the directory listing leaves
// them out.
bool is_pipe(const std::string& path) {
  // stat follows symbolic links, so a link to a pipe counts as one. A path that cannot be examined
  // counts as no pipe and goes on to first_record_time, which logs the failed open.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

}  // namespace

std::vector<std::string> find_interesting_files(std::vector<std::string> candidates,
                                                std::optional<double> since,
                                                std::optional<double> until, bool named) {
  std::vector<std::string> selected;
  for (auto& path : candidates) {
    if (is_pipe(path)) {
      LOG_DEBUG(kTarget, "selecting {} without reading it first: a pipe can be read only once",
                debug_quote(path));
      selected.push_back(std::move(path));
      continue;
    }
    const std::optional<double> t = first_record_time(path, named);
    if (!t) continue;
    // Both bounds are inclusive here: with since 100 and until 200, first records at 100 and 200
    // are kept, 99.9 is skipped and 200.1 ends the loop.
    if (since && *since > *t) continue;
    if (until && *t > *until) break;
    selected.push_back(std::move(path));
  }
  return selected;
}

std::vector<std::string> find_files_reaching_window(std::vector<std::string> candidates,
                                                    std::optional<double> since,
                                                    std::optional<double> until, bool named) {
  // Filled before the main loop, so a twin is recognised whichever of the two comes first, and
  // while the paths in candidates have not yet been moved from.
  std::unordered_set<std::string> work_files;
  for (const auto& path : candidates) {
    if (is_work_file(path)) work_files.insert(path);
  }
  std::vector<std::string> selected;
  std::optional<std::string> before_since;  // the latest candidate that started before since
  auto select = [&](std::string path) {
    // The held-back file goes in ahead of the newly selected one, which keeps the candidates'
    // order. The exchange empties before_since, so it is added only once.
    if (before_since) selected.push_back(*std::exchange(before_since, std::nullopt));
    selected.push_back(std::move(path));
  };
  for (auto& path : candidates) {
    // "B.xz_" is the twin of the work file "B_".
    if (path.size() > kXzWorkSuffix.size() && path.ends_with(kXzWorkSuffix) &&
        work_files.count(work_file_name(path.substr(0, path.size() - kXzWorkSuffix.size()))) > 0) {
      LOG_DEBUG(kTarget, "skipping {}: its work file is read instead", debug_quote(path));
      continue;
    }
    if (is_pipe(path)) {
      LOG_DEBUG(kTarget, "selecting {} without reading it first: a pipe can be read only once",
                debug_quote(path));
      select(std::move(path));
      continue;
    }
    const std::optional<double> t = first_record_time(path, named, is_work_file(path));
    if (!t) continue;
    if (since && *since > *t) {
      // Each later file that starts before since replaces the one held: with since 100 and first
      // records at 10, 50 and 120, the file at 10 is dropped and the result is 50, 120.
      before_since = std::move(path);
      continue;
    }
    if (until && *t > *until) break;
    select(std::move(path));
  }
  // Reached with a file still held when nothing was selected after it. With since 100, until 110
  // and first records at 50 and 120, the loop breaks at 120 and the file at 50 alone is returned.
  if (before_since) selected.push_back(std::move(*before_since));
  return selected;
}

}  // namespace tidemark::scan
