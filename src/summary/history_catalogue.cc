// The catalogue of HistoryTrendSource: every signal of the files listed.
#include "summary/history_trend_source.h"

#include <algorithm>
#include <map>
#include <set>

#include "summary/replay.h"

namespace tidemark::trend::serve {
namespace {

/// What the catalogue gathers of one signal.
struct Seen {
  SignalSeries::Kind kind = SignalSeries::Kind::Value;
  double first = 0, last = 0;
};

/// What one file holds, as the catalogue counts it.
struct Holds {
  std::vector<std::string> keys;
  std::set<std::string> ranges;
  std::optional<double> first, last;
};

/// The keys a summary found beyond those its file's header names.
void add_summary_keys(const FileSummary& s, Holds& h) {
  for (const auto& sig : s.signals) {
    if (sig.kind == SignalSeries::Kind::Range) h.ranges.insert(sig.name);
    if (std::find(h.keys.begin(), h.keys.end(), sig.name) == h.keys.end()) h.keys.push_back(sig.name);
  }
}

void count_file(const Holds& h, Wanted& wanted, Catalogue& cat, std::map<std::string, Seen>& seen) {
  if (!h.first || !h.last) return;
  if (!cat.first || *h.first < *cat.first) cat.first = h.first;
  if (!cat.last || *h.last > *cat.last) cat.last = h.last;
  for (const std::string& k : h.keys) {
    if (!wanted.name(k)) continue;
    auto [it, added] = seen.try_emplace(k, Seen{SignalSeries::Kind::Value, *h.first, *h.last});
    if (h.ranges.count(k)) it->second.kind = SignalSeries::Kind::Range;
    it->second.first = std::min(it->second.first, *h.first);
    it->second.last = std::max(it->second.last, *h.last);
  }
}

}  // namespace

/// Every signal of the files found now: what their headers name, and what
/// the summaries at hand found besides; the last finished file's summary is
/// made when missing (it says where the history ends).
Catalogue HistoryTrendSource::catalogue_of(const Now& now) {
  const std::vector<ListedFile>& files = now.files;
  std::map<std::string, Seen> seen;
  Catalogue cat;
  Wanted wanted(keys_, {});
  for (size_t i = 0; i < files.size(); ++i) {
    const ListedFile& f = files[i];
    Holds h;
    if (f.live) {
      if (!now.live.header) continue;
      h.keys = now.live.header->keys;
      h.ranges.insert(now.live.header->aggregated_keys.begin(), now.live.header->aggregated_keys.end());
      h.first = now.live.first_t;
      h.last = now.live.last_t;
    } else {
      h.keys = f.facts->keys;
      h.ranges = f.facts->ranges;
      h.first = f.facts->first_t;
      std::shared_ptr<const FileSummary> s = cache_.peek(f.key);
      if (!s && i + 1 == files.size()) s = summary_for(f, now.latest, nullptr);  // the history's end
      if (s && s->last_t) {
        h.last = s->last_t;
      } else {
        // Not read yet: it ended before the next file began.
        h.last = i + 1 < files.size() ? (files[i + 1].live ? now.live.first_t : files[i + 1].facts->first_t) : h.first;
      }
      if (s) add_summary_keys(*s, h);
    }
    count_file(h, wanted, cat, seen);
  }
  for (const auto& [name, s] : seen) cat.signals.push_back(SignalInfo{name, s.kind, s.first, s.last});
  cat.unreadable = files_.unreadable();
  return cat;
}

}  // namespace tidemark::trend::serve
