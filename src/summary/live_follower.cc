#include "summary/live_follower.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "history/history_format.h"
#include "logging/log.h"
#include "text/debug_text.h"
#include "trend/read_trend.h"

namespace tidemark::trend::serve {
namespace {

constexpr const char* kTarget = "tidetrend";
constexpr size_t kRecentShare = 4;  // the recent records take at most this part of the cap

std::string base_of_work_file(const std::string& path) { return path.substr(0, path.size() - kWorkSuffix.size()); }

}  // namespace

struct LiveFollower::LiveFile {
  explicit LiveFile(const ListedFile& f) : path(f.path), dev(f.key.dev), ino(f.key.ino), tail(f.path, dev, ino) {}

  std::string path;
  uint64_t dev = 0, ino = 0;
  reader::AppendedRecords tail;
  uint64_t records = 0;  // records taken so far (plausible ones)
  bool footer = false;   // the file is complete
  bool damaged = false;  // bytes that are no MessagePack: nothing more is read
  uint64_t skipped = 0;  // whole values that fit no record kind, passed over
  std::optional<HeaderRecord> header;
  std::optional<double> first_t, last_t;
  TrendBuilder builder{summary_options(0)};
  std::shared_ptr<const FileSummary> summary;  // made when records == summary_records
  uint64_t summary_records = 0;
  double summary_from = 0;  // the summary holds the cells from this time on
};

LiveFollower::LiveFollower(SummaryCache& cache, double recent_seconds)
    : cache_(cache), recent_seconds_(recent_seconds) {}

LiveFollower::~LiveFollower() = default;

size_t LiveFollower::refresh(const std::vector<ListedFile>& files, double latest) {
  const ListedFile* newest = !files.empty() && files.back().live ? &files.back() : nullptr;
  // Known by name and inode: a new work file often gets the inode of the one just removed.
  if (live_ &&
      (!newest || newest->path != live_->path || newest->key.dev != live_->dev || newest->key.ino != live_->ino)) {
    read_appended(*live_, latest);  // what it got before it was finished, while its name is there
    leave(files);
  }
  if (newest) follow(*newest, files, latest);
  size_t held = recent_.bytes + (recent_.previous ? recent_.previous->bytes() : 0);
  if (live_) held += live_->builder.bytes() + (live_->summary ? live_->summary->bytes() : 0);
  return held;
}

LiveFollower::Snapshot LiveFollower::snapshot() const {
  Snapshot s;
  if (live_) {
    s.path = live_->path;
    s.header = live_->header;
    s.first_t = live_->first_t;
    s.last_t = live_->last_t;
    s.chunks = recent_.chunks;
  }
  s.previous_path = recent_.previous_path;
  s.previous = recent_.previous;
  return s;
}

/// Reads what was appended to the work file `newest`, the one followed now
/// or a new one.
void LiveFollower::follow(const ListedFile& newest, const std::vector<ListedFile>& files, double latest) {
  if (!live_) {
    // The store goes on into this file only if it holds every record of the
    // file before it.
    const bool follows =
        recent_.file.empty() || (files.size() >= 2 && !recent_.chunks.empty() &&
                                 files[files.size() - 2].path == finished_file_name(base_of_work_file(recent_.file)));
    if (!follows) recent_ = RecentRecords{};
    live_ = std::make_unique<LiveFile>(newest);
    recent_.file = newest.path;
  }
  read_appended(*live_, latest);
}

void LiveFollower::read_appended(LiveFile& live, double latest) {
  if (live.damaged || live.footer) return;
  RecentRecords::Writer writer{recent_.state, recent_.chunks, recent_.bytes};
  live.tail.read([&](DecodeResult& r) { return take(live, r, latest, writer); });
  if (live.tail.damage() && !live.damaged) {
    LOG_WARN(kTarget, "could not read all of {}: {} records read, then: {}", debug_quote(live.path), live.records,
             *live.tail.damage());
    live.damaged = true;
  }
  writer.flush();
  trim();
}

/// Takes one value of the work file; false after its footer.
bool LiveFollower::take(LiveFile& live, DecodeResult& r, double latest, RecentRecords::Writer& writer) {
  if (r.unfit) {
    // Passed over, never taken for another kind; the file is read on.
    if (live.skipped++ == 0) {
      LOG_WARN(kTarget,
               "{}: passed over a value that is no record of any kind (a key that is "
               "not UTF-8, a field of the wrong type) after {} records; the file is read on, "
               "and more such values in it are counted at Debug",
               debug_quote(live.path), live.records);
    } else {
      LOG_DEBUG(kTarget, "{}: passed over {} values that are no record of any kind", debug_quote(live.path),
                live.skipped);
    }
    return true;
  }
  if (!plausible(*r.record, latest)) return true;
  const double t = get_t(*r.record);
  if (const auto* h = std::get_if<HeaderRecord>(&*r.record); h && !live.header) live.header = *h;
  if (std::holds_alternative<FooterRecord>(*r.record)) live.footer = true;
  if (!live.first_t) live.first_t = t;
  live.last_t = live.last_t ? std::max(*live.last_t, t) : t;
  ++live.records;
  live.builder.add(*r.record);
  writer.add(std::move(*r.record));
  // A long first read keeps to its share of the cap as it goes, not only once it ends.
  if (recent_.bytes > cache_.cap() / kRecentShare) trim();
  return !live.footer;
}

/// When the work file began less than the recent seconds ago and the store
/// holds nothing before it (the server started after the last rotation),
/// the finished file before it: its last minutes go into the store (before
/// the work file's records) and its finest level becomes `previous`, so that
/// the views that follow across the rotation are drawn from memory as they
/// are after a rotation seen live, not from the file at each refresh.
std::optional<LiveFollower::Seed> LiveFollower::seed_wanted(const std::vector<ListedFile>& files) {
  if (!live_ || !live_->first_t || !live_->last_t || recent_.seeded == live_->path) return std::nullopt;
  recent_.seeded = live_->path;  // once per work file, whatever comes of it
  if (recent_.previous || *live_->last_t - *live_->first_t >= recent_seconds_) return std::nullopt;
  if (!recent_.chunks.empty() && !std::holds_alternative<HeaderRecord>(recent_.chunks.front()->records.front())) {
    return std::nullopt;  // the store does not start with the work file
  }
  if (files.size() < 2 || !files.back().live || files[files.size() - 2].live) return std::nullopt;
  const ListedFile& prev = files[files.size() - 2];
  // Its modification time is about when it ended: long before the work file began, nothing to follow.
  if (static_cast<double>(prev.key.mtime_ns) / 1e9 < *live_->first_t - recent_seconds_) return std::nullopt;
  Seed seed;
  seed.file = prev;
  seed.work = live_->path;
  seed.recent_seconds = recent_seconds_;
  return seed;
}

bool LiveFollower::read_seed(Seed& seed, double latest, const Cancelled& stop) {
  auto opened = reader::RecordReader::open(seed.file.path, seed.file.encoding);
  if (!opened.reader) return false;
  TrendBuilder builder(summary_options(0));
  RecentRecords::Before state;
  RecentRecords::Writer writer{state, seed.chunks, seed.bytes};
  for (uint64_t n = 1;; ++n) {
    if (n % 4096 == 0 && stop()) return false;
    DecodeResult r = opened.reader->next();
    if (!r.record) {
      if (!r.at_end()) return false;
      break;
    }
    if (!plausible(*r.record, latest)) continue;
    const double t = get_t(*r.record);
    builder.add(*r.record);
    writer.add(std::move(*r.record));
    while (seed.chunks.size() > 1 && seed.chunks.front()->last_t < t - seed.recent_seconds) {
      seed.bytes -= seed.chunks.front()->bytes;
      seed.chunks.pop_front();
    }
  }
  writer.flush();
  seed.full = summary_of(seed.file.path, builder.finish(std::nullopt), 0);
  return true;
}

void LiveFollower::take_seed(Seed seed) {
  // The store must still begin with the work file the seed goes before.
  if (!live_ || live_->path != seed.work || recent_.file != seed.work || recent_.previous) return;
  if (!recent_.chunks.empty() && !std::holds_alternative<HeaderRecord>(recent_.chunks.front()->records.front())) {
    return;
  }
  cache_.put(seed.file.key, without_levels_below(*seed.full, kFinishedLevel));
  recent_.previous = seed.full;
  recent_.previous_path = seed.file.path;
  recent_.chunks.insert(recent_.chunks.begin(), seed.chunks.begin(), seed.chunks.end());
  recent_.bytes += seed.bytes;
  trim();
}

void LiveFollower::trim() {
  if (!live_ || !live_->last_t) return;
  // The last minutes, as much of them as a part of the cap holds (a few minutes of hundreds of signals).
  recent_.trim(*live_->last_t - recent_seconds_, cache_.cap() / kRecentShare);
}

/// Leaves the work file followed so far, which is no longer the newest work
/// file: finished (its summary becomes the finished file's when it was read
/// to its footer) or gone.
void LiveFollower::leave(const std::vector<ListedFile>& files) {
  LiveFile& live = *live_;
  bool adopted = false;
  if (live.footer && !live.damaged) {
    const std::string finished = finished_file_name(base_of_work_file(live.path));
    for (const ListedFile& f : files) {
      if (f.path != finished) continue;
      const auto full = summary_now(kLevels - 1, -std::numeric_limits<double>::infinity());
      cache_.put(f.key, without_levels_below(*full, kFinishedLevel));
      recent_.previous = full;
      recent_.previous_path = finished;
      adopted = true;
    }
  }
  if (!adopted) recent_ = RecentRecords{};  // records are missing: start again with the next work file
  live_.reset();
}

std::shared_ptr<const FileSummary> LiveFollower::summary(const std::string& path, size_t top_level, double from) {
  if (!live_ || live_->path != path) return nullptr;
  return summary_now(top_level, from);
}

/// The follow view needs only the finest level: the others wait until
/// asked; a view of the last minutes copies only the cells from `from` on.
std::shared_ptr<const FileSummary> LiveFollower::summary_now(size_t top_level, double from) {
  LiveFile& live = *live_;
  const double width = level_width(top_level);
  from = std::isfinite(from) ? std::floor(from / width) * width : from;
  const bool same = live.summary && live.summary_records == live.records;
  if (!same || live.summary->top_level < top_level || live.summary_from > from) {
    if (same) from = std::min(from, live.summary_from);  // still good for the views it was made for
    live.summary = summary_of(live.path, live.builder.tail(from).finish(std::nullopt), 0, top_level);
    live.summary_records = live.records;
    live.summary_from = from;
  }
  return live.summary;
}

std::optional<double> LiveFollower::newest(const std::vector<ListedFile>& files) const {
  if (live_ && live_->last_t) return live_->last_t;
  if (files.empty() || files.back().live) return std::nullopt;
  if (recent_.previous && recent_.previous_path == files.back().path) return recent_.previous->last_t;
  if (const auto s = cache_.peek(files.back().key)) return s->last_t;
  return std::nullopt;
}

}  // namespace tidemark::trend::serve
