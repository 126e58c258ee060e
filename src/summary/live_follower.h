#pragma once
// The file being written (the newest "….msgpack_"), read incrementally:
// each refresh reads only what was appended since the last one, up to the
// end of the last whole record (reader/appended_records.h), into a growing
// summary and a store of the last `recent_seconds` of records (across
// rotations), so a view of the last minutes never opens a file. When the
// recorder finishes the file, its summary becomes that of the finished file
// if every record up to the footer was read; else the finished file is read
// as any other. Started while the work file is younger than
// `recent_seconds`, it can take the finished file before it into the store
// once (a seed, read apart from views: until then views read that file as
// any other), as if it had followed it. Not thread-safe: its owner guards
// it (but for read_seed).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reader/appended_records.h"
#include "summary/file_catalogue.h"
#include "summary/file_summary.h"
#include "summary/recent_records.h"
#include "summary/summary_cache.h"
#include "trend/trend_builder.h"
#include "trend/trend_source.h"

namespace tidemark::trend::serve {

class LiveFollower {
 public:
  /// `cache`: where a finished file's summary goes when the follower read
  /// all of it; `recent_seconds`: how far back the store of records goes.
  LiveFollower(SummaryCache& cache, double recent_seconds);
  ~LiveFollower();
  LiveFollower(const LiveFollower&) = delete;
  LiveFollower& operator=(const LiveFollower&) = delete;

  /// Follows the newest work file of `files` (listed just now), reading what
  /// was appended; leaves the one followed so far once it is not that any
  /// more. Records later than `latest` are passed over. Returns the bytes
  /// it holds now: records, cells and the summary of the file before.
  size_t refresh(const std::vector<ListedFile>& files, double latest);

  /// What a view takes of the work file, copied out.
  struct Snapshot {
    std::string path;  // empty when no work file is followed
    std::optional<HeaderRecord> header;
    std::optional<double> first_t, last_t;
    RecentRecords::Chunks chunks;  // read unlocked: chunks never change
    std::string previous_path;
    std::shared_ptr<const FileSummary> previous;
  };
  Snapshot snapshot() const;

  /// The summary of the work file `path` as read so far, up to the level
  /// `top_level` at least, with every cell of that level from `from` on;
  /// nothing when another file (or none) is followed now.
  std::shared_ptr<const FileSummary> summary(const std::string& path, size_t top_level, double from);

  /// The newest record time of the history: the work file's last record, or
  /// the end of the last finished file when its summary is at hand.
  std::optional<double> newest(const std::vector<ListedFile>& files) const;

  /// The finished file before the work file, read once so that the views
  /// that follow across the rotation are drawn from memory (see the top):
  /// its last minutes and its finest level.
  struct Seed {
    ListedFile file;
    std::string work;  // the work file it goes before
    double recent_seconds = 0;
    RecentRecords::Chunks chunks;
    size_t bytes = 0;
    std::shared_ptr<const FileSummary> full;
  };
  /// The file to read for it, once per work file (refresh() first); nothing
  /// when the store needs none.
  std::optional<Seed> seed_wanted(const std::vector<ListedFile>& files);
  /// Reads it (false when it cannot be read to its end, or once `stop`
  /// says so); touches nothing of the follower, so its owner's lock need
  /// not be held meanwhile.
  static bool read_seed(Seed& seed, double latest, const Cancelled& stop);
  /// Puts what was read before the work file's records, if the store is
  /// still as it was when the seed was wanted.
  void take_seed(Seed seed);

 private:
  struct LiveFile;

  void follow(const ListedFile& newest, const std::vector<ListedFile>& files, double latest);
  void read_appended(LiveFile& live, double latest);
  bool take(LiveFile& live, DecodeResult& r, double latest, RecentRecords::Writer& writer);
  void leave(const std::vector<ListedFile>& files);
  void trim();
  std::shared_ptr<const FileSummary> summary_now(size_t top_level, double from);

  SummaryCache& cache_;
  const double recent_seconds_;
  std::unique_ptr<LiveFile> live_;  // none when the newest file is finished
  RecentRecords recent_;
};

}  // namespace tidemark::trend::serve
