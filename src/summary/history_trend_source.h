#pragma once
// The trend server's view of a history directory (or of the files named on
// the command line), fast enough to follow the file being written and to
// draw a day at a glance.
//
// Finished files never change: each gets a summary (file_summary.h) the
// first time a view needs it, kept in a SummaryCache under a cap in bytes
// and keyed by device, inode, size and modification time. A view whose
// bucket width reaches the finest level is drawn from the summaries, its
// grid chosen to fit them (width a multiple of a level's cell width, origin
// a multiple of the width, no more buckets than asked); a finer view reads
// the records themselves and reduces them as the static page does, on the
// page's own grid. In a view that the recent records below cover, a signal
// with no more records than points keeps its spans, as on the static page:
// they come from one pass over those records that takes only such signals.
//
// The file being written (the newest "….msgpack_") is read incrementally:
// each call reads only what was appended since the last one, up to the end
// of the last complete record, into a growing summary and a store of the
// last `recent_seconds` of records (across rotations), so a view of the
// last minutes never opens a file. When the recorder finishes the file, its
// summary becomes that of the finished file if every record up to the
// footer was read; else the finished file is read as any other. Started
// while the work file is younger than `recent_seconds`, the warming thread
// reads the finished file before it once into the store, as if it had
// followed it (views do not wait for that: until then they read that file
// as any other). The store and the work file's cells count under the cap.
//
// A view finer than the finest level that lies in finished files only is
// kept once answered (fine_view_cache.h, in a sixteenth of the cap), so the
// same view asked again does not read its files again.
//
// With a history index (summary_index.h), what is made of a finished file
// once is kept on disk: a summary not in memory is read from the index
// before the file, and one made from the file is stored there. A view of
// minutes or coarser (level kCoarseLevel and up) reads only those levels of
// an entry, kept in a small cache of their own, so the view of a month
// needs neither the fine levels nor the files; the catalogue takes each
// file's first record from its entry too. The warming thread makes the
// entries of every finished file, newest first, and removes those of files
// that are gone.
//
// Every file is listed again on each call (rotation makes new ones); a file
// that cannot be read, or that vanished, is a Warn and a gap. Nothing is
// ever written into the history. Thread-safe: every member may be called at
// once.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "logging/thread.h"
#include "reader/many_record_reader.h"
#include "summary/file_catalogue.h"
#include "summary/file_summary.h"
#include "summary/fine_view_cache.h"
#include "summary/live_follower.h"
#include "summary/replay.h"
#include "summary/summary_cache.h"
#include "summary/summary_index.h"
#include "summary/view_plan.h"
#include "trend/trend_source.h"

namespace tidemark::trend::serve {

/// Views drawn from this level up read only the coarse levels of an entry.
inline constexpr size_t kCoarseLevel = 2;

class HistoryTrendSource : public TrendSource {
 public:
  /// `files`: the files named on the command line, else every file of
  /// `history_dir` (as reader::candidate_files chooses them); `keys`: the
  /// server's --key patterns (none: every signal); `cache_bytes`: the cap on
  /// what the source keeps: the summaries of finished files, and the records
  /// and cells of the file being written (its recent records at most a
  /// quarter of the cap, so fewer than `recent_seconds` of many signals).
  /// `index`: the history index to read summaries from and store them in
  /// (none: summaries live in memory only).
  HistoryTrendSource(std::optional<std::vector<std::string>> files, std::string history_dir,
                     std::vector<std::string> keys, size_t cache_bytes, double recent_seconds = 900,
                     std::shared_ptr<SummaryIndex> index = nullptr);
  ~HistoryTrendSource() override;

  /// Reads the work file and builds the summaries of the finished files on
  /// a thread of its own, newest first, keeping them in memory while they
  /// fill less than 90% of the cap, and looks again every 30 s; so that a
  /// first view of any hour is quick too. With an index it goes on past
  /// the cap: every finished file gets its entry, and the entries of files
  /// gone are removed. It gives way while a view waits for summaries to be
  /// made. The thread stops and is joined when the source goes.
  void start_warming();

  Catalogue signals() override;
  std::optional<TrendAnswer> trend(const TrendQuery& query, const Cancelled& cancelled) override;

  /// A test seam: called by a view read from the records themselves once
  /// its files are chosen, before the first is opened (a test finishes a
  /// work file there, as the recorder can at any moment). Set it before
  /// the first request.
  void before_reading_files(std::function<void()> f) { before_reading_ = std::move(f); }

  /// The bytes of the summaries cached now, and how many there are.
  size_t summary_bytes() const { return cache_.bytes(); }
  size_t summary_count() const { return cache_.count(); }
  /// The fine views kept now.
  size_t fine_view_count() const { return views_.count(); }
  /// How many finished files were read whole to make a summary, and how
  /// many entries were read from the index (a test seam; the warming counts).
  size_t files_summarised() const { return files_summarised_.load(); }
  size_t entries_loaded() const { return entries_loaded_.load(); }
  /// How many fine views took up their first file at a later block.
  size_t taken_up() const { return taken_up_.load(); }
  /// How many finished files fine views read whole block-wise.
  size_t read_blockwise_count() const { return read_blockwise_.load(); }

  /// Makes the index entry of every finished file that has none, newest
  /// first, on `threads` threads at once (tidetrend --index); `progress`
  /// hears of each file done (files done, files in all, bytes done, bytes
  /// in all). Then tidies the index. Returns the entries made.
  size_t build_index(size_t threads, const std::function<void(size_t, size_t, uint64_t, uint64_t)>& progress);

 private:
  /// The history as a call finds it: its files, listed once, and what the
  /// work file and the recent records hold.
  struct Now {
    std::vector<ListedFile> files;
    double latest = 0;
    LiveFollower::Snapshot live;
    std::optional<double> newest;
  };

  /// One view being drawn.
  struct View {
    const TrendQuery& query;
    Now now;
    std::vector<const ListedFile*> window;  // the files of the window
    size_t points = 0;                      // per signal
    std::optional<size_t> recent_from;      // the chunk of the recent records to replay from
    std::optional<Plan> plan;               // none: finer than the finest level

    bool previous(const ListedFile& f) const { return now.live.previous && f.path == now.live.previous_path; }
  };

  Now look();
  Catalogue catalogue_of(const Now& now);
  std::optional<TrendAnswer> fine_view(View& v, const Cancelled& cancelled);
  void take_up_first_file(const View& v, Replay& replay, reader::ManyRecordReader& records);
  void read_blockwise(const View& v, reader::ManyRecordReader& records);
  std::optional<TrendAnswer> summary_view(View& v, const Cancelled& cancelled);
  bool keep_spans(View& v, std::map<std::string, MergedSignal>& merged, Trend& trend, const Cancelled& cancelled);
  std::shared_ptr<const FileSummary> summary_for(const ListedFile& f, double latest, const Cancelled& cancelled,
                                                 size_t level = kFinishedLevel);
  std::vector<std::shared_ptr<const FileSummary>> summaries_for(const std::vector<const ListedFile*>& files,
                                                                double latest, const Cancelled& cancelled,
                                                                size_t level = kFinishedLevel);
  bool indexable(const ListedFile& f) const;
  std::shared_ptr<const FileSummary> load_entry(const ListedFile& f, double latest, size_t level,
                                                bool level_only = false);
  std::shared_ptr<const FileSummary> make_entry(const ListedFile& f, double latest, const Cancelled& cancelled);
  bool indexed(const ListedFile& f, double latest);
  void tidy_index(const std::vector<ListedFile>& files);
  void warm();
  void warm_once(const Cancelled& give_way);
  void seed_live(const Now& now);
  bool stopping();

  const std::vector<std::string> keys_;
  const std::shared_ptr<SummaryIndex> index_;  // none: summaries in memory only

  std::function<void()> before_reading_;  // set before requests, then only read

  FileCatalogue files_;  // has its own mutex
  SummaryCache cache_;   // has its own mutex
  SummaryCacheOf<LevelKey>
      coarse_;           // has its own mutex: entries from a level >= kCoarseLevel up; its cap is reserved in cache_
  FineViewCache views_;  // has its own mutex; its bytes count under cache_'s cap

  std::mutex live_mu_;
  LiveFollower live_;  // guarded by live_mu_: the work file followed now, the records of the last minutes

  std::mutex warm_mu_;
  std::condition_variable warm_cv_;  // signalled when the source stops, or a view's summaries are made
  bool stopping_ = false;            // guarded by warm_mu_
  int requests_building_ = 0;        // guarded by warm_mu_: views making summaries now
  std::mutex indexed_mu_;
  std::set<FileKey> indexed_;    // guarded by indexed_mu_: files whose entry is known stored
  std::vector<FileKey> tidied_;  // the warming thread's own: the finished files when it last tidied the index

  std::atomic<size_t> files_summarised_{0};
  std::atomic<size_t> entries_loaded_{0};
  std::atomic<size_t> taken_up_{0};
  std::atomic<size_t> read_blockwise_{0};

  std::unique_ptr<Thread> warmer_;  // last: stopped and joined first, by the destructor
};

}  // namespace tidemark::trend::serve
