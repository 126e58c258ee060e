/*
 * Builds the catalogue of signals and the trend of a window straight from the history files.
 * signals() takes names and start times from first records and reads only the last file through to
 * its end. trend() picks the files of its window, settles which patterns to read by, which may
 * itself call signals(), and hands both to read_trend.
 */
#include "serve/reading_trend_source.h"

#include <fnmatch.h>

#include <algorithm>
#include <map>
#include <utility>

#include "read_trend.h"
#include "reader/candidates.h"
#include "reader/find_interesting_files.h"
#include "reader/key_filter.h"
#include "reader/record_reader.h"

namespace tidemark::trend::serve {
namespace {

constexpr const char* kTarget = "tidetrend";

/// The names a header lists, with their kinds.
struct FileHead {
  double t = 0;
  std::map<std::string, SignalSeries::Kind> signals;
};

std::optional<FileHead> read_head(const std::string& path) {
  auto opened = reader::RecordReader::open(path, reader::encoding_of(path, true),
                                           reader::RecordReader::Mode::kDirect);
  if (!opened.reader) return std::nullopt;
  const DecodeResult first = opened.reader->next();
  if (!first.record) return std::nullopt;
  FileHead head;
  head.t = get_t(*first.record);
  // A file whose first record is no header still gives a head, with a time but no names: in
  // signals() it ends the signals of the file before it.
  if (const auto* header = std::get_if<HeaderRecord>(&*first.record)) {
    for (const auto& k : header->keys) head.signals.emplace(k, SignalSeries::Kind::Value);
    // Assigned rather than emplaced, so a key in both lists ends up a Range.
    for (const auto& k : header->aggregated_keys) head.signals[k] = SignalSeries::Kind::Range;
  }
  return head;
}

/// The time of the last record of `path` that can be read.
std::optional<double> last_time(const std::string& path) {
  auto opened = reader::RecordReader::open(path, reader::encoding_of(path, true));
  if (!opened.reader) return std::nullopt;
  std::optional<double> last;
  while (true) {
    const DecodeResult r = opened.reader->next();
    if (!r.record) break;
    last = get_t(*r.record);
  }
  return last;
}

/// `name` as an fnmatch pattern that matches only itself.
std::string escaped(const std::string& name) {
  std::string out;
  for (const char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

ReadingTrendSource::ReadingTrendSource(std::optional<std::vector<std::string>> filename,
                                       std::string history_dir, std::vector<std::string> keys)
    : filename_(std::move(filename)), history_dir_(std::move(history_dir)), keys_(std::move(keys)) {}

Catalogue ReadingTrendSource::signals() {
  const reader::Selection everything{std::nullopt, std::nullopt, true, filename_.has_value()};
  const std::vector<std::string> files = reader::find_interesting_files(
      reader::candidate_files(filename_, history_dir_, kTarget), everything, kTarget);

  reader::KeyFilter filter(keys_);
  std::map<std::string, SignalInfo> by_name;
  std::vector<std::string> open;  // signals of the previous file, whose last time its successor ends
  Catalogue catalogue;
  for (const auto& path : files) {
    const std::optional<FileHead> head = read_head(path);
    if (!head) continue;
    // Relies on the files coming in time order. A signal in a file that starts at 100 but not in
    // the next, which starts at 200, keeps 200 as its last time; if the next file has it too, it
    // joins `open` again and its end moves on.
    for (const auto& name : open) by_name[name].last = head->t;
    open.clear();
    if (!catalogue.first) catalogue.first = head->t;
    for (const auto& [name, kind] : head->signals) {
      if (!keys_.empty() && !filter.matches(name)) continue;
      // An existing entry is left alone here, so `first` stays that of the earliest file, while
      // the kind follows the latest.
      auto [it, fresh] = by_name.try_emplace(name, SignalInfo{name, kind, head->t, head->t});
      it->second.kind = kind;
      open.push_back(name);
    }
    catalogue.last = head->t;
  }
  if (!files.empty()) {
    if (const auto last = last_time(files.back())) catalogue.last = std::max(*catalogue.last, *last);
  }
  // What is still open has no later file to end it, so it lasts as long as the history. The 0 is
  // never stored: `open` has names only once catalogue.last is set.
  for (const auto& name : open) by_name[name].last = catalogue.last.value_or(0);
  for (auto& [name, info] : by_name) catalogue.signals.push_back(std::move(info));
  return catalogue;
}

std::vector<std::string> ReadingTrendSource::patterns_for(const std::vector<std::string>& asked) {
  if (asked.empty()) return keys_;
  if (keys_.empty()) return asked;
  std::vector<std::string> names;
  // Both lists must hold. With --key `cpu.*` and a request for `*.user`, signals() has already
  // applied the first, so matching its names against the second leaves cpu.user, but neither
  // cpu.idle nor mem.user.
  for (const auto& s : signals().signals) {
    for (const auto& pattern : asked) {
      if (::fnmatch(pattern.c_str(), s.name.c_str(), 0) == 0) {
        names.push_back(escaped(s.name));
        break;
      }
    }
  }
  // Signals may have gone since the request was checked: the empty pattern
  // matches no name, where no pattern would match every signal.
  if (names.empty()) names.emplace_back();
  return names;
}

std::optional<TrendAnswer> ReadingTrendSource::trend(const TrendQuery& query, const Cancelled& cancelled) {
  const reader::Selection selection{query.since, query.until, true, filename_.has_value()};
  TrendAnswer answer;
  answer.files = reader::find_interesting_files(
      reader::candidate_files(filename_, history_dir_, kTarget), selection, kTarget);
  std::vector<std::string> patterns = patterns_for(query.keys);
  if (cancelled && cancelled()) return std::nullopt;

  TrendOptions options;
  options.since = query.since;
  options.until = query.until;
  options.points = query.points;
  answer.trend = read_trend(answer.files, options, patterns).trend;
  // read_trend is not handed `cancelled`, so a cancellation during the read shows only here, and
  // the finished trend is dropped.
  if (cancelled && cancelled()) return std::nullopt;
  return answer;
}

}  // namespace tidemark::trend::serve
