#include "summary/history_trend_source.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <set>
#include <thread>

#include "logging/log.h"
#include "logging/panic.h"
#include "reader/file_choice.h"
#include "reader/find_interesting_files.h"
#include "reader/many_record_reader.h"
#include "summary/replay.h"
#include "text/debug_text.h"
#include "trend/read_trend.h"

namespace tidemark::trend::serve {
namespace {

constexpr const char* kTarget = "tidetrend";
constexpr double kRecentMargin = 60;  // seconds of the recent store read before a view's start
constexpr size_t kViewShare = 16;     // the fine views of finished files take at most this part

}  // namespace

/// The history as a call finds it: its files, listed once, and what the
/// work file and the recent records hold.
struct HistoryTrendSource::Now {
  std::vector<ListedFile> files;
  double latest = 0;
  LiveFollower::Snapshot live;
  std::optional<double> newest;
};

/// One view being drawn.
struct HistoryTrendSource::View {
  const TrendQuery& query;
  Now now;
  std::vector<const ListedFile*> window;  // the files of the window
  size_t points = 0;                      // per signal
  std::optional<size_t> recent_from;      // the chunk of the recent records to replay from
  std::optional<Plan> plan;               // none: finer than the finest level

  bool previous(const ListedFile& f) const { return now.live.previous && f.path == now.live.previous_path; }
};

HistoryTrendSource::HistoryTrendSource(std::optional<std::vector<std::string>> files,
                                       std::string history_dir, std::vector<std::string> keys,
                                       size_t cache_bytes, double recent_seconds)
    : keys_(std::move(keys)),
      files_(std::move(files), std::move(history_dir)),
      cache_(cache_bytes),
      views_(cache_bytes / kViewShare),
      live_(cache_, recent_seconds) {}

HistoryTrendSource::~HistoryTrendSource() {
  {
    std::lock_guard lock(warm_mu_);
    stopping_ = true;
  }
  warm_cv_.notify_all();
  // A panic on the thread ended only the thread: it ends the program here.
  if (warmer_ && !warmer_->join()) TM_PANIC("the thread \"summaries\" failed");
  warmer_.reset();
}

void HistoryTrendSource::start_warming() {
  if (!warmer_) warmer_ = std::make_unique<Thread>("summaries", [this] { warm(); });
}

bool HistoryTrendSource::stopping() {
  std::lock_guard lock(warm_mu_);
  return stopping_;
}

/// Lists the files, reads what the work file got since the last call, and
/// takes what a view needs of it.
HistoryTrendSource::Now HistoryTrendSource::look() {
  Now now;
  now.files = files_.list();
  now.latest = latest_plausible(paths_of(now.files));
  std::lock_guard lock(live_mu_);
  // What the work file's records and cells take counts under the cap too.
  cache_.set_reserved(live_.refresh(now.files, now.latest) + views_.bytes());
  now.live = live_.snapshot();
  now.newest = live_.newest(now.files);
  return now;
}

void HistoryTrendSource::warm() {
  // A view that waits for summaries comes first: the warming gives way
  // (what it was building is built again later).
  const Cancelled give_way = [this] {
    std::lock_guard lock(warm_mu_);
    return stopping_ || requests_building_ > 0;
  };
  for (;;) {
    warm_once(give_way);
    std::unique_lock lock(warm_mu_);
    if (warm_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return stopping_; })) return;
  }
}

/// Reads the work file (the first view finds it read), then builds the
/// summaries of finished files, newest first, while they fit.
void HistoryTrendSource::warm_once(const Cancelled& give_way) {
  const Now now = look();
  const std::vector<ListedFile>& files = now.files;
  for (size_t i = files.size(); i-- > 0;) {
    {
      std::unique_lock lock(warm_mu_);
      warm_cv_.wait(lock, [this] { return stopping_ || requests_building_ == 0; });
    }
    if (stopping() || cache_.bytes() > cache_.room() / 10 * 9) break;
    if (files[i].live || cache_.contains(files[i].key)) continue;
    if (!summary_for(files[i], now.latest, give_way) && give_way() && !stopping()) ++i;  // this one again
  }
}

std::shared_ptr<const FileSummary> HistoryTrendSource::summary_for(const ListedFile& f, double latest,
                                                                   const Cancelled& cancelled) {
  return cache_.get(f.key, [&] { return read_file_summary(f.path, latest, cancelled); });
}

namespace {

/// While summaries are made for a view, the warming thread waits.
class Building {
 public:
  Building(std::mutex& mu, std::condition_variable& cv, int& count, bool on)
      : mu_(mu), cv_(cv), count_(count), on_(on) {
    if (!on_) return;
    std::lock_guard lock(mu_);
    ++count_;
  }
  ~Building() {
    if (!on_) return;
    {
      std::lock_guard lock(mu_);
      --count_;
    }
    cv_.notify_all();
  }
  Building(const Building&) = delete;
  Building& operator=(const Building&) = delete;

 private:
  std::mutex& mu_;
  std::condition_variable& cv_;
  int& count_;
  bool on_;
};

}  // namespace

/// The summaries of finished files, in their order (none for a file that
/// could not be read), those not made yet made side by side, one thread per
/// core: the first view of an hour reads two or three files.
std::vector<std::shared_ptr<const FileSummary>> HistoryTrendSource::summaries_for(
    const std::vector<const ListedFile*>& files, double latest, const Cancelled& cancelled) {
  std::vector<std::shared_ptr<const FileSummary>> got(files.size());
  // The request's `cancelled` is asked from every thread, one at a time.
  std::mutex cancelled_mu;
  const Cancelled shared = [&] {
    std::lock_guard lock(cancelled_mu);
    return cancelled && cancelled();
  };
  std::atomic<size_t> next{0};
  size_t missing = 0;
  for (const ListedFile* f : files) missing += cache_.contains(f->key) ? 0 : 1;
  const Building building(warm_mu_, warm_cv_, requests_building_, missing > 0);
  auto make = [&] {
    for (size_t i; (i = next++) < files.size() && !shared();) got[i] = summary_for(*files[i], latest, shared);
  };
  {
    const size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), missing);
    std::vector<std::unique_ptr<Thread>> helpers;
    for (size_t n = 1; n < threads; ++n) helpers.push_back(std::make_unique<Thread>("summary", make));
    make();
    // A panic on a helper ended only the helper: it ends the program here.
    for (auto& helper : helpers) {
      if (!helper->join()) TM_PANIC("a thread \"summary\" failed");
    }
  }
  return got;
}

Catalogue HistoryTrendSource::signals() { return catalogue_of(look()); }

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

/// A view drawn from the summaries of its files on the grid of its plan.
std::optional<TrendAnswer> HistoryTrendSource::summary_view(View& v, const Cancelled& cancelled) {
  const Plan& p = *v.plan;
  std::vector<const ListedFile*> finished;
  for (const ListedFile* f : v.window) {
    if (!f->live && !v.previous(*f)) finished.push_back(f);
  }
  std::vector<std::shared_ptr<const FileSummary>> made = summaries_for(finished, v.now.latest, cancelled);
  std::vector<std::shared_ptr<const FileSummary>> summaries;
  for (size_t j = 0; const ListedFile* f : v.window) {
    std::shared_ptr<const FileSummary> s;
    if (f->live) {
      std::lock_guard lock(live_mu_);
      s = live_.summary(f->path, p.level, p.origin());
    } else if (v.previous(*f)) {
      s = v.now.live.previous;
    } else {
      s = std::move(made[j++]);
    }
    if (s && s->first_t) summaries.push_back(std::move(s));
  }
  if (cancelled && cancelled()) return std::nullopt;

  TrendAnswer answer;
  answer.newest = v.now.newest;
  for (const ListedFile* f : v.window) answer.files.push_back(f->path);
  Trend& trend = answer.trend;
  trend.grid = BucketGrid{p.origin(), p.width()};
  trend.points = v.points;
  Wanted wanted(keys_, v.query.keys);
  std::map<std::string, MergedSignal> merged = merge_summaries(p, summaries, wanted, trend.gaps);
  if (!keep_spans(v, merged, trend, cancelled)) return std::nullopt;
  if (!summaries.empty()) {
    trend.first_t = std::max(*summaries.front()->first_t, v.query.since);
    const double last = *summaries.back()->last_t;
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
