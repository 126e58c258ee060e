#include "reader/find_interesting_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "fileio/file_status.h"
#include "history/history_format.h"
#include "logging/log.h"
#include "reader/file_choice.h"
#include "reader/record_reader.h"
#include "reader/time_forms.h"
#include "text/debug_text.h"

namespace tidemark::reader {
namespace {

/// Why `path` gave no first record: `error`, the decoder's text, made
/// plain for an empty file and a directory.
std::string no_first_record(const std::string& path, const std::string& error) {
  if (const auto st = file_status(path)) {
    if (S_ISDIR(st->st_mode)) return "it is a directory";
    if (S_ISREG(st->st_mode) && st->st_size == 0) return "it is empty";
  }
  return "no first record: " + error;
}

/// The time of the first record of `path`, or nothing (with a log line).
/// A file that the user asked for, or that bears a finished history file's
/// name, is said at Warn: it was meant to be read. Anything else of the
/// directory (a work file, a JSON file, a foreign file) at Debug.
std::optional<double> first_record_time(const std::string& path, Encoding encoding, bool named,
                                        const char* log_target) {
  const auto level = named || is_finished_history_name(path) ? log::Level::Warn : log::Level::Debug;
  const FirstRecord first = read_first_record(path, encoding);
  if (!first.opened) {
    TM_LOG(level, log_target, "skipping {}: cannot open it: {}", debug_quote(path), first.result.error);
    return std::nullopt;
  }
  if (!first.result.record) {
    TM_LOG(level, log_target, "skipping {}: {}", debug_quote(path), no_first_record(path, first.result.error));
    return std::nullopt;
  }
  return get_t(*first.result.record);
}

// A FIFO or pipe (`tidescan <(...)`): what its first open reads is gone for
// the second. Only named files can be pipes; the directory listing leaves
// them out.
bool is_pipe(const std::string& path) {
  const auto st = file_status(path);
  return st && S_ISFIFO(st->st_mode);
}

/// The base name B of a work file of a MessagePack history file, "B_" or
/// "B.xz_"; nothing for any other name.
std::optional<std::string> work_file_base(const std::string& path) {
  if (is_msgpack_work_file(path)) return path.substr(0, path.size() - kWorkSuffix.size());
  constexpr std::string_view kXzWorkEnding = ".msgpack.xz_";
  if (path.ends_with(kXzWorkEnding)) return path.substr(0, path.size() - kXzWorkSuffix.size());
  return std::nullopt;
}

/// What is read instead of `path`, when something is: for a work file, its
/// finished file "B.xz" (the same records, complete) when that is a
/// candidate too; for "B.xz_", the work file "B_" (everything written so
/// far) when that is read plainly.
std::optional<std::string> read_instead(const std::string& path, const std::unordered_set<std::string>& all,
                                        const std::unordered_set<std::string>& plain_files) {
  const std::optional<std::string> base = work_file_base(path);
  if (!base) return std::nullopt;
  if (const std::string finished = finished_file_name(*base); all.count(finished) > 0) return finished;
  if (const std::string work = work_file_name(*base); work != path && plain_files.count(work) > 0) {
    return work;
  }
  return std::nullopt;
}

/// A candidate and the time of its first record (nothing for a pipe).
struct Timed {
  std::string path;
  std::optional<double> t;
};

}  // namespace

void warn_if_misnamed(const std::string& path, double t, const char* log_target) {
  const std::optional<std::string_view> stamp = history_stamp(path);
  if (!stamp) return;
  constexpr double kDay = 86400;
  if (std::fabs(stamp_as_utc(*stamp) - t) <= kDay) return;
  LOG_WARN(log_target,
           "the name of {} says it was started at {} (local time), but its first "
           "record is at {}: more than a day apart (was the clock wrong?); it is read where its "
           "first record places it",
           debug_quote(path), *stamp, iso_time(t, false));
}

std::vector<std::string> find_interesting_files(std::vector<std::string> candidates, const Selection& selection,
                                                const char* log_target) {
  const std::unordered_set<std::string> all(candidates.begin(), candidates.end());
  std::unordered_set<std::string> plain_files;
  for (const auto& path : candidates) {
    if (encoding_of(path, selection.whole_window) == Encoding::kPlain) plain_files.insert(path);
  }
  // The candidate with its first record's time; nothing when it is not read.
  auto probe = [&](std::string& path) -> std::optional<Timed> {
    if (const auto other = read_instead(path, all, plain_files)) {
      LOG_DEBUG(log_target, "skipping {}: {} is read instead", debug_quote(path),
                other->ends_with(kXzSuffix) ? "its finished file" : "its work file");
      return std::nullopt;
    }
    if (is_pipe(path)) {
      LOG_DEBUG(log_target, "selecting {} without reading it first: a pipe can be read only once", debug_quote(path));
      return Timed{std::move(path), std::nullopt};
    }
    const std::optional<double> t =
        first_record_time(path, encoding_of(path, selection.whole_window), selection.named, log_target);
    if (selection.notes) selection.notes->note(path, t);
    if (!t) return std::nullopt;
    warn_if_misnamed(path, *t, log_target);
    return Timed{std::move(path), t};
  };

  // Every candidate placed is kept here, by its index; the choice says which.
  std::vector<std::string> placed;
  FileChoice choice(selection.since, selection.until, selection.whole_window);
  // Places one candidate; false once the scan stops.
  auto place = [&](Timed f) {
    placed.push_back(std::move(f.path));
    return choice.place(placed.size() - 1, f.t);
  };

  if (selection.named) {
    // Named files keep the order given: each is read when the scan gets to it.
    for (auto& path : candidates) {
      std::optional<Timed> f = probe(path);
      if (f && !place(std::move(*f))) break;
    }
  } else {
    // A directory's files in start order: every one is probed, since a name
    // does not tell where a file's records lie.
    std::vector<Timed> timed;
    for (auto& path : candidates) {
      if (std::optional<Timed> f = probe(path)) timed.push_back(std::move(*f));
    }
    const auto by_start = [](const auto& a, const auto& b) { return *a.t < *b.t; };
    std::stable_sort(timed.begin(), timed.end(), by_start);
    if (selection.notes) {
      std::stable_sort(selection.notes->probed.begin(), selection.notes->probed.end(),
                       [](const auto& a, const auto& b) { return a.t < b.t; });
    }
    for (Timed& f : timed) {
      if (!place(std::move(f))) break;
    }
  }
  std::vector<std::string> selected;
  for (size_t i : choice.finish()) selected.push_back(std::move(placed[i]));
  return selected;
}

}  // namespace tidemark::reader
