#include "reader/find_interesting_files.h"

#include <sys/stat.h>

#include <unordered_set>
#include <utility>

#include "history/history_format.h"
#include "logging/log.h"
#include "reader/record_reader.h"
#include "text/debug_text.h"

namespace tidemark::reader {
namespace {

/// The time of the first record of `path`, or nothing (with a log line).
std::optional<double> first_record_time(const std::string& path, Encoding encoding, bool named,
                                        const char* log_target) {
  // Only the first record is wanted: no read-ahead thread.
  auto opened = RecordReader::open(path, encoding, RecordReader::Mode::kDirect);
  if (!opened.reader) {
    if (named) {
      LOG_WARN(log_target, "skipping {}: cannot open it: {}", debug_quote(path), opened.error);
    } else {
      LOG_DEBUG(log_target, "skipping {}: cannot open it: {}", debug_quote(path), opened.error);
    }
    return std::nullopt;
  }
  const DecodeResult first = opened.reader->next();
  if (!first.record) {
    LOG_DEBUG(log_target, "skipping {}: no first record: {}", debug_quote(path), first.error);
    return std::nullopt;
  }
  return get_t(*first.record);
}

// A FIFO or pipe (`tidescan <(...)`): what its first open reads is gone for
// the second. Only named files can be pipes; the directory listing leaves
// them out.
bool is_pipe(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

/// True for "B.xz_" when the work file "B_" of the same file is read plainly
/// among `candidates`.
bool work_file_read_instead(const std::string& path,
                            const std::unordered_set<std::string>& plain_files) {
  return path.size() > kXzWorkSuffix.size() && path.ends_with(kXzWorkSuffix) &&
         plain_files.count(work_file_name(path.substr(0, path.size() - kXzWorkSuffix.size()))) > 0;
}

}  // namespace

std::vector<std::string> find_interesting_files(std::vector<std::string> candidates,
                                                const Selection& selection,
                                                const char* log_target) {
  std::unordered_set<std::string> plain_files;
  for (const auto& path : candidates) {
    if (encoding_of(path, selection.whole_window) == Encoding::kPlain) plain_files.insert(path);
  }
  std::vector<std::string> selected;
  std::optional<std::string> before_since;  // the whole window's latest file that started before since
  auto select = [&](std::string path) {
    if (before_since) selected.push_back(*std::exchange(before_since, std::nullopt));
    selected.push_back(std::move(path));
  };
  for (auto& path : candidates) {
    if (work_file_read_instead(path, plain_files)) {
      LOG_DEBUG(log_target, "skipping {}: its work file is read instead", debug_quote(path));
      continue;
    }
    if (is_pipe(path)) {
      LOG_DEBUG(log_target, "selecting {} without reading it first: a pipe can be read only once",
                debug_quote(path));
      select(std::move(path));
      continue;
    }
    const std::optional<double> t = first_record_time(
        path, encoding_of(path, selection.whole_window), selection.named, log_target);
    if (selection.notes) selection.notes->note(path, t);
    if (!t) continue;
    if (selection.since && *selection.since > *t) {
      if (selection.whole_window) before_since = std::move(path);
      continue;
    }
    if (selection.until && *t > *selection.until) break;
    select(std::move(path));
  }
  if (before_since) selected.push_back(std::move(*before_since));
  return selected;
}

}  // namespace tidemark::reader
