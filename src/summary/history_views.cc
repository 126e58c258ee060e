// The views of HistoryTrendSource: the files of the window, then the
// records themselves (a fine view) or the summaries on a planned grid.
#include "summary/history_trend_source.h"

#include <algorithm>
#include <map>
#include <set>

#include "logging/log.h"
#include "logging/thread.h"
#include "reader/file_choice.h"
#include "reader/many_record_reader.h"
#include "text/debug_text.h"
#include "trend/read_trend.h"

namespace tidemark::trend::serve {
namespace {

constexpr const char* kTarget = "tidetrend";
constexpr double kRecentMargin = 60;     // seconds of the recent store read before a view's start
constexpr size_t kSummariesPerCore = 4;  // finished files' summaries a view holds at once, per core

}  // namespace

namespace {

/// The files of the window, as the reader's whole-window selection keeps them.
std::vector<const ListedFile*> window_of(const std::vector<ListedFile>& files, std::optional<double> live_first,
                                         const TrendQuery& query) {
  reader::FileChoice choice(query.since, query.until, /*whole_window=*/true);
  for (size_t i = 0; i < files.size(); ++i) {
    const ListedFile& f = files[i];
    const std::optional<double> first = f.live ? live_first : std::optional<double>(f.facts->first_t);
    if (first && !choice.place(i, first)) break;  // a file not read yet has no place
  }
  std::vector<const ListedFile*> window;
  for (size_t i : choice.finish()) window.push_back(&files[i]);
  return window;
}

/// Buckets per signal: what was asked, within the page's budget for the
/// signals the window's files name.
size_t points_for(const std::vector<const ListedFile*>& window, Wanted& wanted, size_t asked) {
  std::set<std::string> shown;
  for (const ListedFile* f : window) {
    if (!f->facts) continue;
    for (const auto& k : f->facts->keys) {
      if (wanted.name(k)) shown.insert(k);
    }
  }
  const size_t signals = std::max<size_t>(shown.size(), 1);
  const TrendOptions defaults;
  return std::max(std::min(defaults.min_points, asked), std::min(asked, defaults.page_budget / signals));
}

/// The chunk to replay the view from, when the recent records cover it:
/// they reach back a little before it, or hold all of the file being
/// written (the views that follow it).
std::optional<size_t> recent_start(const std::vector<const ListedFile*>& window, const RecentRecords::Chunks& chunks,
                                   std::optional<double> live_first, double since) {
  if (window.empty() || !window.back()->live) return std::nullopt;
  for (size_t i = chunks.size(); i-- > 0;) {
    if (get_t(chunks[i]->records.front()) <= since - kRecentMargin) return i;
  }
  if (!chunks.empty() && window.size() == 1 && live_first && get_t(chunks.front()->records.front()) <= *live_first) {
    return 0;
  }
  return std::nullopt;
}

}  // namespace

std::optional<TrendAnswer> HistoryTrendSource::trend(const TrendQuery& query, const Cancelled& cancelled) {
  View v{query, look(), {}, 0, std::nullopt, std::nullopt};
  if (!query.keys.empty()) {
    // Against the catalogue of the files just listed: nothing listed or opened again.
    if (auto key = first_unserved_key(query.keys, catalogue_of(v.now))) {
      TrendAnswer refused;
      refused.unserved_key = std::move(key);
      return refused;
    }
  }
  v.window = window_of(v.now.files, v.now.live.first_t, query);
  Wanted wanted(keys_, query.keys);
  v.points = points_for(v.window, wanted, query.points);
  v.recent_from = recent_start(v.window, v.now.live.chunks, v.now.live.first_t, query.since);
  // The finest level serves only views of the file being written and the one before it.
  bool recent_only = !v.window.empty();
  for (const ListedFile* f : v.window) recent_only = recent_only && (f->live || v.previous(*f));
  v.plan = plan_for(query.since, query.until, v.points, recent_only ? 0 : kFinishedLevel);
  return v.plan ? summary_view(v, cancelled) : fine_view(v, cancelled);
}

/// A view finer than the finest level: the records themselves, from the
/// recent ones when they cover it. Of finished files only, it is answered
/// once, then from memory.
std::optional<TrendAnswer> HistoryTrendSource::fine_view(View& v, const Cancelled& cancelled) {
  const TrendQuery& query = v.query;
  TrendAnswer answer;
  answer.newest = v.now.newest;
  for (const ListedFile* f : v.window) answer.files.push_back(f->path);
  std::optional<FineViewKey> kept;
  if (!v.recent_from && !v.window.empty() && !v.window.back()->live) {
    kept = FineViewKey{{}, query.since, query.until, query.points, query.keys, v.now.latest};
    for (const ListedFile* f : v.window) kept->files.push_back(f->key);
    if (const auto hit = views_.find(*kept)) {
      answer = *hit;
      answer.newest = v.now.newest;
      return answer;
    }
  }
  Wanted wanted(keys_, query.keys);
  Replay replay(query, query.points, v.now.latest, wanted, cancelled);
  if (v.recent_from) {
    replay_recent(v.now.live.chunks, *v.recent_from, query.until, replay, nullptr);
  } else {
    // Through the reader: a work file that the recorder finishes while
    // it is read goes on in its finished file, no record lost or doubled.
    std::vector<std::string> paths;
    for (const ListedFile* f : v.window) paths.push_back(f->path);
    if (before_reading_) before_reading_();  // a test seam
    reader::ManyRecordReader records(std::move(paths), /*whole_window=*/true, kTarget);
    take_up_first_file(v, replay, records);
    read_blockwise(v, records);
    records.on_cannot_open([&kept](const std::string& path, const std::string& error) {
      LOG_WARN(kTarget, "cannot read {}: {}; the chart shows a gap there", debug_quote(path), error);
      kept.reset();  // perhaps readable later: not kept
    });
    while (const std::optional<Record> r = records.next()) {
      if (!replay.feed(*r)) break;
    }
  }
  if (replay.cancelled()) return std::nullopt;
  answer.trend = replay.finish();
  if (kept) views_.put(*kept, std::make_shared<const TrendAnswer>(answer));
  return answer;
}

/// A view that starts inside its first file, a finished one the index
/// knows, reads that file from the block that holds its start: the replay
/// takes up the file there as if it had read every record before it.
/// (A view that starts in the file's first block reads it block-wise too.)
/// Views of some signals only read every file whole (the watch for stalls
/// sees only the signals shown).
void HistoryTrendSource::take_up_first_file(const View& v, Replay& replay, reader::ManyRecordReader& records) {
  if (!index_ || !keys_.empty() || !v.query.keys.empty() || v.window.empty()) return;
  const ListedFile& f = *v.window.front();
  if (!indexable(f) || !f.facts) return;
  EntryWants wants;
  wants.blocks = true;
  const std::optional<IndexEntry> e = index_->load(f.path, f.key, v.now.latest, wants);
  if (!e || e->implausible > 0) return;
  const size_t block = start_block(e->blocks, v.query.since);
  if (block > 0) {
    const auto start =
        std::find_if(e->starts.begin(), e->starts.end(), [&](const BlockStart& s) { return s.block == block; });
    if (start == e->starts.end()) return;
    replay.resume(start->marker, start->carried, start->watch);
    ++taken_up_;
  }
  // From its first block too: read so, its blocks are decoded side by side, as far as the view reaches.
  const reader::ManyRecordReader::FileStart from{block, f.facts->first_t, end_block(e->blocks, v.query.until)};
  records.start_at(v.query.since, [path = f.path, from](const std::string& p) {
    return p == path ? std::optional(from) : std::nullopt;
  });
}

/// The finished files of a fine view that the index knows (but where the
/// view starts, see take_up_first_file) are read whole, their blocks
/// decoded side by side as far as the view reaches: at 300 signals, a
/// file holds 3 to 4 minutes and a 5-minute view reads two or three.
void HistoryTrendSource::read_blockwise(const View& v, reader::ManyRecordReader& records) {
  if (!index_) return;
  records.read_blockwise([this, &v](const std::string& path) -> std::optional<size_t> {
    const auto f = std::find_if(v.window.begin(), v.window.end(), [&](const ListedFile* w) { return w->path == path; });
    if (f == v.window.end() || !indexable(**f)) return std::nullopt;
    EntryWants wants;
    wants.blocks = true;
    wants.block_times_only = true;
    const std::optional<IndexEntry> e = index_->load(path, (*f)->key, v.now.latest, wants);
    if (!e) return std::nullopt;
    ++read_blockwise_;
    return end_block(e->blocks, v.query.until);
  });
}

/// A view drawn from the summaries of its files on the grid of its plan.
/// The finished files' summaries are made (or read) a few per core at a
/// time and merged in order, so that a long view holds no more of them at
/// once than that, beside the caches.
std::optional<TrendAnswer> HistoryTrendSource::summary_view(View& v, const Cancelled& cancelled) {
  const Plan& p = *v.plan;
  TrendAnswer answer;
  answer.newest = v.now.newest;
  for (const ListedFile* f : v.window) answer.files.push_back(f->path);
  Trend& trend = answer.trend;
  trend.grid = BucketGrid{p.origin(), p.width()};
  trend.points = v.points;
  Wanted wanted(keys_, v.query.keys);
  SummaryMerge merge(p, wanted, trend.gaps);
  const auto add = [&merge](std::shared_ptr<const FileSummary> s) {
    if (s && s->first_t) merge.add(std::move(s));
  };
  const size_t at_once = kSummariesPerCore * usable_cores();
  std::vector<const ListedFile*> finished;
  const auto merge_finished = [&] {
    if (finished.empty()) return true;
    for (auto& s : summaries_for(finished, v.now.latest, cancelled, p.level)) add(std::move(s));
    finished.clear();
    return !(cancelled && cancelled());
  };
  for (const ListedFile* f : v.window) {
    if (!f->live && !v.previous(*f)) {
      finished.push_back(f);
      if (finished.size() == at_once && !merge_finished()) return std::nullopt;
      continue;
    }
    if (!merge_finished()) return std::nullopt;
    if (f->live) {
      std::shared_ptr<const FileSummary> s;
      {
        std::lock_guard lock(live_mu_);
        s = live_.summary(f->path, p.level, p.origin());
      }
      add(std::move(s));
    } else {
      add(v.now.live.previous);
    }
  }
  if (!merge_finished() || (cancelled && cancelled())) return std::nullopt;

  if (!keep_spans(v, merge.signals(), trend, cancelled)) return std::nullopt;
  if (merge.first_t()) {
    trend.first_t = std::max(*merge.first_t(), v.query.since);
    const double last = *merge.last_t();
    trend.last_t = last >= v.query.until ? v.query.until : last;
  }
  return answer;
}

/// Puts the merged signals into `trend`. A signal with no more records in
/// the view than points keeps its spans, as on the static page: from the
/// recent records when they cover the view (a pass over them that takes
/// only those signals). False when the request was cancelled.
bool HistoryTrendSource::keep_spans(View& v, std::map<std::string, MergedSignal>& merged, Trend& trend,
                                    const Cancelled& cancelled) {
  std::map<std::string, SignalSeries> exact;
  if (v.recent_from) {
    std::set<std::string> sparse;
    for (const auto& [name, o] : merged) {
      if (o.any && o.records <= v.points) sparse.insert(name);
    }
    if (!sparse.empty()) {
      Wanted few(keys_, v.query.keys);
      few.only(sparse);
      Replay replay(v.query, v.points, v.now.latest, few, cancelled);
      replay_recent(v.now.live.chunks, *v.recent_from, v.query.until, replay, &sparse);
      if (replay.cancelled()) return false;
      for (SignalSeries& series : replay.finish().signals) {
        if (!series.reduced()) exact.emplace(series.name(), std::move(series));
      }
    }
  }
  for (auto& [name, o] : merged) {
    if (!o.any) continue;
    if (auto it = exact.find(name); it != exact.end()) {
      trend.records += it->second.records();
      trend.signals.push_back(std::move(it->second));
      continue;
    }
    SignalSeries series(name, o.kind);
    trend.records += o.records;
    series.set_buckets(std::move(o.buckets), o.records);
    trend.signals.push_back(std::move(series));
  }
  return true;
}

}  // namespace tidemark::trend::serve
