#include "summary/history_trend_source.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "logging/panic.h"
#include "trend/read_trend.h"

namespace tidemark::trend::serve {
namespace {

constexpr size_t kViewShare = 16;  // the fine views of finished files take at most this part

}  // namespace

HistoryTrendSource::HistoryTrendSource(std::optional<std::vector<std::string>> files, std::string history_dir,
                                       std::vector<std::string> keys, size_t cache_bytes, double recent_seconds)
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

}  // namespace tidemark::trend::serve
