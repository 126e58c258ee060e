#include "summary/history_trend_source.h"

#include <algorithm>
#include <atomic>

#include "logging/log.h"
#include "logging/panic.h"
#include "logging/thread.h"
#include "trend/read_trend.h"

namespace tidemark::trend::serve {
namespace {

constexpr size_t kViewShare = 16;   // the fine views of finished files take at most this part
constexpr size_t kCoarseShare = 4;  // with an index, the entries' coarse levels take at most this part
constexpr const char* kTarget = "tidetrend";
constexpr int kWarmingNice = 10;  // how much further the warming thread gives way to views for the cores

}  // namespace

HistoryTrendSource::HistoryTrendSource(std::optional<std::vector<std::string>> files, std::string history_dir,
                                       std::vector<std::string> keys, size_t cache_bytes, double recent_seconds,
                                       std::shared_ptr<SummaryIndex> index)
    : keys_(std::move(keys)),
      index_(std::move(index)),
      files_(std::move(files), std::move(history_dir)),
      cache_(cache_bytes),
      coarse_(index_ ? cache_bytes / kCoarseShare : 0),
      views_(cache_bytes / kViewShare),
      live_(cache_, recent_seconds) {
  if (index_) {
    files_.facts_from([this](const ListedFile& f) -> std::shared_ptr<const reader::FileSignals> {
      if (!indexable(f)) return nullptr;
      EntryWants wants;
      wants.first = true;  // the catalogue takes the first record's facts alone
      // The facts keep every record, plausible or not: any bound will do.
      std::optional<IndexEntry> e = index_->load(f.path, f.key, std::nullopt, wants);
      return e ? e->facts : nullptr;
    });
  }
}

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
  cache_.set_reserved(live_.refresh(now.files, now.latest) + views_.bytes() + coarse_.cap());
  now.live = live_.snapshot();
  now.newest = live_.newest(now.files);
  return now;
}

/// Reads the finished file before a young work file into the recent
/// records, apart from views: they wait neither for it nor for the lock
/// meanwhile (until it is taken, they read that file as any other).
void HistoryTrendSource::seed_live(const Now& now) {
  std::optional<LiveFollower::Seed> seed;
  {
    std::lock_guard lock(live_mu_);
    seed = live_.seed_wanted(now.files);
  }
  if (!seed || !LiveFollower::read_seed(*seed, now.latest, [this] { return stopping(); })) return;
  std::lock_guard lock(live_mu_);
  live_.take_seed(std::move(*seed));
}

void HistoryTrendSource::warm() {
  // The first look reads the work file, which the first view waits for
  // too: at the views' priority. Then the views come first, for the cores
  // (the rest is work ahead, such as the finished file before a young work
  // file, read while a first view is drawn), and a view that waits for
  // summaries also makes the warming give way (what it was building is
  // built again later).
  look();
  lower_thread_priority(kWarmingNice);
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
/// summaries of finished files, newest first, while they fit; with an
/// index, the entries of all of them (those that fit kept in memory too),
/// then removes the entries of files gone.
void HistoryTrendSource::warm_once(const Cancelled& give_way) {
  const Now now = look();
  seed_live(now);
  const std::vector<ListedFile>& files = now.files;
  bool whole = true;
  for (size_t i = files.size(); i-- > 0;) {
    {
      std::unique_lock lock(warm_mu_);
      warm_cv_.wait(lock, [this] { return stopping_ || requests_building_ == 0; });
    }
    if (stopping()) return;
    const ListedFile& f = files[i];
    const bool fits = cache_.bytes() <= cache_.room() / 10 * 9;
    if (!index_ && !fits) return;
    const bool done = index_ ? !indexable(f) || indexed(f, now.latest) : f.live || cache_.contains(f.key);
    if (done) continue;
    std::shared_ptr<const FileSummary> s =
        index_ ? make_entry(f, now.latest, give_way) : summary_for(f, now.latest, give_way);
    if (!s && give_way() && !stopping()) {
      ++i;  // this one again
      continue;
    }
    if (s && index_ && fits) cache_.put(f.key, std::move(s));
    whole = whole && s;
  }
  if (index_ && whole) {
    // What the index holds changes with the finished files only: tidied once they changed.
    std::vector<FileKey> finished;
    for (const ListedFile& f : files) {
      if (!f.live) finished.push_back(f.key);
    }
    if (finished != tidied_) {
      tidy_index(files);
      tidied_ = std::move(finished);
    }
  }
}

bool HistoryTrendSource::indexable(const ListedFile& f) const {
  // A finished file: never the one being written, nor a work file left over.
  return !f.live && indexable_file(f.path);
}

bool HistoryTrendSource::indexed(const ListedFile& f, double latest) {
  {
    std::lock_guard lock(indexed_mu_);
    if (indexed_.count(f.key)) return true;
  }
  if (!index_->has(f.path, f.key, latest)) return false;
  std::lock_guard lock(indexed_mu_);
  indexed_.insert(f.key);
  return true;
}

/// The summary of `f` from its index entry, from `level` up (with
/// `level_only`, that level alone), or nothing.
std::shared_ptr<const FileSummary> HistoryTrendSource::load_entry(const ListedFile& f, double latest, size_t level,
                                                                  bool level_only) {
  if (!index_ || !indexable(f)) return nullptr;
  EntryWants wants;
  wants.summary_from = level;
  if (level_only) wants.summary_to = level;
  std::optional<IndexEntry> e = index_->load(f.path, f.key, latest, wants);
  if (!e) return nullptr;
  ++entries_loaded_;
  std::lock_guard lock(indexed_mu_);
  indexed_.insert(f.key);
  return e->summary;
}

/// Reads `f` whole: its summary, stored in the index with the facts of its signals.
std::shared_ptr<const FileSummary> HistoryTrendSource::make_entry(const ListedFile& f, double latest,
                                                                  const Cancelled& cancelled) {
  FileReading reading = read_file(f.path, latest, cancelled);
  if (!reading.summary) return nullptr;
  ++files_summarised_;
  if (index_ && indexable(f)) {
    IndexEntry e;
    e.name = f.path.substr(f.path.rfind('/') + 1);
    e.key = f.key;
    e.latest = latest;
    e.implausible = reading.implausible;
    e.summary = reading.summary;
    e.facts = reading.signals;
    e.blocks = std::move(reading.blocks);
    e.starts = std::move(reading.starts);
    index_->store(f.path, e);
    std::lock_guard lock(indexed_mu_);
    indexed_.insert(f.key);
  }
  return reading.summary;
}

void HistoryTrendSource::tidy_index(const std::vector<ListedFile>& files) {
  // Only the history directory, listed whole just now, tells which files are gone.
  std::optional<std::string> dir;
  if (!files_.named() && !files.empty() && !files_.unreadable()) dir = files_.history_dir();
  std::vector<std::string> names;
  uint64_t bytes = 0;
  for (const ListedFile& f : files) {
    if (dir && f.path.starts_with(*dir + "/")) names.push_back(f.path.substr(f.path.rfind('/') + 1));
    bytes += static_cast<uint64_t>(f.key.size);
  }
  if (const size_t removed = index_->tidy(dir, names, bytes)) {
    LOG_INFO(kTarget, "removed {} entries from the history index", removed);
  }
}

std::shared_ptr<const FileSummary> HistoryTrendSource::summary_for(const ListedFile& f, double latest,
                                                                   const Cancelled& cancelled, size_t level) {
  if (index_ && level >= kCoarseLevel) {
    // The whole summary when it is in memory; else the entry's level the view draws from.
    if (auto whole = cache_.peek(f.key)) return whole;
    if (auto part = coarse_.get(LevelKey{f.key, level}, [&] { return load_entry(f, latest, level, true); })) {
      return part;
    }
  }
  return cache_.get(f.key, [&] {
    if (auto s = load_entry(f, latest, kFinishedLevel)) return s;
    return make_entry(f, latest, cancelled);
  });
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
    const std::vector<const ListedFile*>& files, double latest, const Cancelled& cancelled, size_t level) {
  std::vector<std::shared_ptr<const FileSummary>> got(files.size());
  // The request's `cancelled` is asked from every thread, one at a time.
  std::mutex cancelled_mu;
  const Cancelled shared = [&] {
    std::lock_guard lock(cancelled_mu);
    return cancelled && cancelled();
  };
  std::atomic<size_t> next{0};
  size_t missing = 0;
  for (const ListedFile* f : files) {
    const bool held = cache_.contains(f->key) || (index_ && level >= kCoarseLevel && coarse_.contains({f->key, level}));
    missing += held ? 0 : 1;
  }
  const Building building(warm_mu_, warm_cv_, requests_building_, missing > 0);
  auto make = [&] {
    for (size_t i; (i = next++) < files.size() && !shared();) got[i] = summary_for(*files[i], latest, shared, level);
  };
  {
    const size_t threads = std::min<size_t>(usable_cores(), missing);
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

size_t HistoryTrendSource::build_index(size_t threads,
                                       const std::function<void(size_t, size_t, uint64_t, uint64_t)>& progress) {
  if (!index_) return 0;
  const std::vector<ListedFile> files = files_.list();
  const double latest = latest_plausible(paths_of(files));
  std::vector<const ListedFile*> todo;  // newest first
  uint64_t total = 0;
  for (size_t i = files.size(); i-- > 0;) {
    if (!indexable(files[i]) || indexed(files[i], latest)) continue;
    todo.push_back(&files[i]);
    total += static_cast<uint64_t>(files[i].key.size);
  }
  std::mutex mu;
  size_t done = 0;
  size_t made = 0;
  uint64_t bytes = 0;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < todo.size();) {
      const bool ok = make_entry(*todo[i], latest, nullptr) != nullptr;
      std::lock_guard lock(mu);
      ++done;
      made += ok ? 1 : 0;
      bytes += static_cast<uint64_t>(todo[i]->key.size);
      if (progress) progress(done, todo.size(), bytes, total);
    }
  };
  {
    std::vector<std::unique_ptr<Thread>> helpers;
    for (size_t n = 1; n < std::min(threads, todo.size()); ++n)
      helpers.push_back(std::make_unique<Thread>("index", work));
    work();
    for (auto& helper : helpers) {
      if (!helper->join()) TM_PANIC("a thread \"index\" failed");
    }
  }
  tidy_index(files);
  return made;
}

Catalogue HistoryTrendSource::signals() { return catalogue_of(look()); }

}  // namespace tidemark::trend::serve
