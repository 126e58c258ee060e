#include "summary/history_trend_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <msgpack.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <limits>
#include <set>
#include <thread>
#include <unordered_map>

#include "fileio/unique_fd.h"
#include "history/history_format.h"
#include "logging/log.h"
#include "reader/candidates.h"
#include "reader/find_interesting_files.h"
#include "reader/key_filter.h"
#include "reader/many_record_reader.h"
#include "reader/record_reader.h"
#include "text/debug_text.h"
#include "trend/read_trend.h"

namespace tidemark::trend::serve {
namespace {

constexpr const char* kTarget = "tidetrend";
constexpr uint64_t kPollEvery = 4096;       // records between two looks at `cancelled`
constexpr size_t kChunkRecords = 4096;      // records per chunk of the recent store, at most
constexpr double kRecentMargin = 60;        // seconds of the recent store read before a view's start
constexpr size_t kReadBytes = 8u << 20;     // bytes of a work file read at a time
constexpr double kGapSeconds = 1.0;         // as TrendOptions::gap_seconds
constexpr size_t kRecentShare = 4;          // the recent records take at most this part of the cap
constexpr size_t kViewShare = 16;           // the fine views of finished files take at most this part

std::optional<FileKey> key_of(const std::string& path, bool* regular = nullptr) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (regular) *regular = S_ISREG(st.st_mode);
  return FileKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                 static_cast<int64_t>(st.st_size),
                 static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

/// About the bytes a record holds, its strings included.
size_t record_bytes(const Record& r) {
  size_t n = sizeof(Record);
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, HeaderRecord>) {
          for (const auto* keys : {&x.keys, &x.aggregated_keys}) {
            n += keys->capacity() * sizeof(std::string);
            for (const auto& k : *keys) n += heap_bytes(k);
          }
        } else if constexpr (std::is_same_v<T, RangeRecord> || std::is_same_v<T, ValueRecord>) {
          n += heap_bytes(x.k);
        }
      },
      r);
  return n;
}

/// A ByteSource over bytes in memory.
class MemorySource : public ByteSource {
 public:
  MemorySource(const char* data, size_t size) : data_(data), size_(size) {}
  size_t read(char* buf, size_t size) override {
    const size_t n = std::min(size, size_ - at_);
    std::copy(data_ + at_, data_ + at_ + n, buf);
    at_ += n;
    return n;
  }

 private:
  const char* data_;
  size_t size_;
  size_t at_ = 0;
};

/// Which signals a call shows: the server's patterns and the request's.
class Wanted {
 public:
  Wanted(const std::vector<std::string>& server, const std::vector<std::string>& request)
      : server_all_(server.empty()), request_all_(request.empty()), server_(server), request_(request) {}
  bool name(const std::string& n) {
    if (only_ && only_->count(n) == 0) return false;
    return (server_all_ || server_.matches(n)) && (request_all_ || request_.matches(n));
  }
  /// From now on, only these of the signals the patterns let through.
  void only(std::set<std::string> names) { only_ = std::move(names); }
  bool record(const Record& r) {
    const std::string* n = reader::signal_name(r);
    return n == nullptr || name(*n);
  }

 private:
  bool server_all_, request_all_;
  reader::KeyFilter server_, request_;
  std::optional<std::set<std::string>> only_;
};

/// A window over a record stream reduced as read_trend does it (the
/// reader's RecordWindow, then a TrendBuilder), for views finer than the
/// finest summary level.
class Replay {
 public:
  Replay(const TrendQuery& q, size_t points, double latest, Wanted& wanted, const Cancelled& cancelled)
      : builder_(options(q, points)), since_(q.since), until_(q.until), latest_(latest), wanted_(wanted),
        cancelled_(cancelled) {}

  /// The next record of the stream; false once the window is over or the
  /// request was cancelled.
  bool feed(const Record& r) {
    if (++seen_ % kPollEvery == 0 && cancelled_ && cancelled_()) {
      cancelled_now_ = true;
      return false;
    }
    if (!plausible(r, latest_)) return true;
    const double t = get_t(r);
    if (!passed_) {
      if (since_ > t) {
        if (wanted_.record(r)) builder_.early(r);
        return true;
      }
      passed_ = true;
    }
    if (!(until_ > t)) {
      ended_ = true;
      return false;
    }
    if (wanted_.record(r)) builder_.add(r);
    return true;
  }
  void early(const Record& r) {
    if (wanted_.record(r)) builder_.early(r);
  }
  void carry(const Record& r) {
    if (wanted_.record(r)) builder_.carry(r);
  }
  /// The stream went past the window's end (a record later than `until`
  /// that was not handed over).
  void reached_until() { ended_ = true; }
  /// The stream, of which only some signals' records were handed over,
  /// reached `t`: the values hold until its latest time, as they would
  /// had every record been handed over.
  void reached(double t) { reached_ = std::max(reached_.value_or(t), t); }
  bool over() const { return ended_ || cancelled_now_; }
  bool cancelled() const { return cancelled_now_; }
  Trend finish() { return builder_.finish(ended_ ? std::optional<double>(until_) : reached_); }

 private:
  static TrendOptions options(const TrendQuery& q, size_t points) {
    TrendOptions o;
    o.since = q.since;
    o.until = q.until;
    o.points = points;
    return o;
  }
  TrendBuilder builder_;
  double since_, until_, latest_;
  Wanted& wanted_;
  const Cancelled& cancelled_;
  uint64_t seen_ = 0;
  bool passed_ = false, ended_ = false, cancelled_now_ = false;
  std::optional<double> reached_;
};

/// The grid of a view drawn from summaries: `k` cells of `level` per bucket.
struct Plan {
  size_t level = 0;
  int64_t k = 1;
  int64_t origin_cell = 0;  // in cells of the level
  size_t buckets = 0;
  double origin() const { return static_cast<double>(origin_cell) * level_width(level); }
  double width() const { return static_cast<double>(k) * level_width(level); }
};

/// The plan with the narrowest buckets, at most `points` of them, over
/// [since, until]; a finer level only when its buckets are at least a tenth
/// narrower than a coarser level's (fewer cells to merge). None when even
/// the level `finest` is too coarse.
std::optional<Plan> plan_for(double since, double until, size_t points, size_t finest) {
  const double want = (until - since) / static_cast<double>(points);
  std::optional<Plan> best;
  for (size_t l = kLevels; l-- > finest;) {
    const double w = level_width(l);
    if (want < w) continue;
    for (auto k = std::max<int64_t>(1, static_cast<int64_t>(want / w));; ++k) {
      const double width = w * static_cast<double>(k);
      const auto origin_bucket = static_cast<int64_t>(std::floor(since / width));
      const double origin = static_cast<double>(origin_bucket) * width;
      const auto n = static_cast<size_t>(std::ceil((until - origin) / width));
      if (n > points) continue;
      const Plan plan{l, k, origin_bucket * k, std::max<size_t>(n, 1)};
      if (!best || plan.width() < 0.9 * best->width()) best = plan;
      break;
    }
  }
  return best;
}

}  // namespace

struct HistoryTrendSource::Facts {
  bool empty = false;  // no record: not a history file, or one just created
  double first_t = 0;
  std::vector<std::string> keys;
  std::set<std::string> ranges;
};

struct HistoryTrendSource::Listed {
  std::string path;
  FileKey key;
  reader::Encoding encoding = reader::Encoding::kXz;
  bool live = false;  // the work file followed incrementally
  std::shared_ptr<const Facts> facts;
};

struct HistoryTrendSource::LiveFile {
  std::string path;
  uint64_t dev = 0, ino = 0;
  uint64_t offset = 0;      // the end of the last complete record read
  uint64_t records = 0;     // records taken so far (plausible ones)
  bool footer = false;      // the file is complete
  bool damaged = false;     // bytes that are no MessagePack: nothing more is read
  uint64_t skipped = 0;     // whole values that fit no record kind, passed over
  std::optional<HeaderRecord> header;
  std::optional<double> first_t, last_t;
  TrendBuilder builder{summary_options(0)};
  std::shared_ptr<const FileSummary> summary;  // made when records == summary_records
  uint64_t summary_records = 0;
  double summary_from = 0;  // the summary holds the cells from this time on
};

/// The records of the last minutes, file markers included, in chunks that
/// never change once made (a request takes the list and reads it unlocked).
/// Each chunk knows what came before it: the marker of the file it belongs
/// to (its header, or the footer of a file that ended) and each signal's
/// last record since, so a view reads only from a little before its start.
struct HistoryTrendSource::Recent {
  struct Before {
    std::optional<Record> marker;
    std::map<std::string, Record> last;
    size_t bytes() const {
      size_t n = sizeof(Before) + (marker ? record_bytes(*marker) : 0);
      for (const auto& [name, r] : last) n += 64 + heap_bytes(name) + record_bytes(r);
      return n;
    }
  };
  struct Chunk {
    Before before;
    std::vector<Record> records;
    double last_t = -std::numeric_limits<double>::infinity();  // the latest time of its records
    // Where each signal's records lie, and the file markers: a pass that
    // wants a few signals reads only theirs.
    std::unordered_map<std::string, std::vector<uint32_t>> positions;
    std::vector<uint32_t> markers;
    size_t bytes = sizeof(Chunk);  // about: what `records` and the index hold besides

    explicit Chunk(const Before& b) : before(b) { bytes += before.bytes(); }
    void add(Record r) {
      const auto at = static_cast<uint32_t>(records.size());
      if (const std::string* name = reader::signal_name(r)) {
        auto& p = positions[*name];
        if (p.empty()) bytes += 64 + heap_bytes(*name);
        p.push_back(at);
      } else {
        markers.push_back(at);
      }
      bytes += record_bytes(r) + sizeof(uint32_t);
      last_t = std::max(last_t, get_t(r));
      records.push_back(std::move(r));
    }
  };
  /// Appends records to `chunks` in chunks, keeping `state` (what came
  /// before the next chunk) and `bytes` up to date.
  struct Writer {
    Before& state;
    std::deque<std::shared_ptr<const Chunk>>& chunks;
    size_t& bytes;
    std::shared_ptr<Chunk> chunk = std::make_shared<Chunk>(state);

    void add(Record r) {
      if (const std::string* name = reader::signal_name(r)) {
        state.last.insert_or_assign(*name, r);
      } else {
        state.marker = r;
        state.last.clear();
      }
      chunk->add(std::move(r));
      if (chunk->records.size() >= kChunkRecords) flush();
    }
    void flush() {
      if (chunk->records.empty()) return;
      bytes += chunk->bytes;
      chunks.push_back(std::move(chunk));
      chunk = std::make_shared<Chunk>(state);
    }
  };

  std::deque<std::shared_ptr<const Chunk>> chunks;
  size_t bytes = 0;  // of the chunks
  Before state;      // after the last chunk
  std::string file;  // the path of the work file read last, whose records end the store
  // The finished file that the work file read before this one became, with
  // its finest level, while views that follow still reach into it.
  std::string previous_path;
  std::shared_ptr<const FileSummary> previous;
  std::string seeded;  // the work file whose finished file before it was read in (or tried)
};

HistoryTrendSource::HistoryTrendSource(std::optional<std::vector<std::string>> files,
                                       std::string history_dir, std::vector<std::string> keys,
                                       size_t cache_bytes, double recent_seconds)
    : files_(std::move(files)),
      history_dir_(std::move(history_dir)),
      keys_(std::move(keys)),
      recent_seconds_(recent_seconds),
      presence_(history_dir_),
      cache_(cache_bytes),
      views_(cache_bytes / kViewShare) {}

HistoryTrendSource::~HistoryTrendSource() {
  {
    std::lock_guard lock(warm_mu_);
    stopping_ = true;
  }
  warm_cv_.notify_all();
  warmer_.reset();
}

void HistoryTrendSource::start_warming() {
  if (!warmer_) warmer_ = std::make_unique<Thread>("summaries", [this] { warm(); });
}

bool HistoryTrendSource::stopping() {
  std::lock_guard lock(warm_mu_);
  return stopping_;
}

void HistoryTrendSource::warm() {
  // A view that waits for summaries comes first: the warming gives way
  // (what it was building is built again later).
  const Cancelled give_way = [this] {
    std::lock_guard lock(warm_mu_);
    return stopping_ || requests_building_ > 0;
  };
  for (;;) {
    const std::vector<Listed> files = list_files();
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.path);
    const double latest = latest_plausible(names);
    {
      std::lock_guard lock(live_mu_);
      refresh_live(files, latest);  // the first view finds the work file read
    }
    for (size_t i = files.size(); i-- > 0;) {
      {
        std::unique_lock lock(warm_mu_);
        warm_cv_.wait(lock, [this] { return stopping_ || requests_building_ == 0; });
      }
      if (stopping() || cache_.bytes() > cache_.room() / 10 * 9) break;
      if (files[i].live || cache_.contains(files[i].key)) continue;
      if (!summary_for(files[i], latest, give_way) && give_way() && !stopping()) ++i;  // this one again
    }
    std::unique_lock lock(warm_mu_);
    if (warm_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return stopping_; })) return;
  }
}

std::shared_ptr<const HistoryTrendSource::Facts> HistoryTrendSource::facts_of(const std::string& path,
                                                                              const FileKey& key) {
  {
    std::lock_guard lock(facts_mu_);
    if (auto it = facts_.find(key); it != facts_.end()) return it->second;
  }
  auto opened = reader::RecordReader::open(path, reader::encoding_of(path, true),
                                           reader::RecordReader::Mode::kDirect);
  if (!opened.reader) {
    LOG_DEBUG(kTarget, "cannot open {}: {}", debug_quote(path), opened.error);
    return nullptr;
  }
  auto facts = std::make_shared<Facts>();
  DecodeResult r = opened.reader->next();
  if (!r.record) {
    LOG_DEBUG(kTarget, "{} holds no record: {}", debug_quote(path), r.error);
    facts->empty = true;
  } else {
    facts->first_t = get_t(*r.record);
    reader::warn_if_misnamed(path, facts->first_t, kTarget);
    if (const auto* h = std::get_if<HeaderRecord>(&*r.record)) {
      facts->keys = h->keys;
      facts->ranges.insert(h->aggregated_keys.begin(), h->aggregated_keys.end());
    }
  }
  std::lock_guard lock(facts_mu_);
  if (facts_.size() > 100000) facts_.clear();  // files come and go: forget the old ones now and then
  facts_[key] = facts;
  return facts;
}

std::vector<HistoryTrendSource::Listed> HistoryTrendSource::list_files() {
  if (!files_) presence_.check();
  const std::vector<std::string> candidates = reader::candidate_files(files_, history_dir_, kTarget);
  const std::set<std::string> names(candidates.begin(), candidates.end());
  std::vector<Listed> out;
  for (const std::string& path : candidates) {
    // No file read twice: a work file gives way to its finished file, the
    // compressed stream of a file being written to its work file.
    if (path.ends_with(".msgpack.xz_")) {
      const std::string base = path.substr(0, path.size() - kXzWorkSuffix.size());
      if (names.count(work_file_name(base)) || names.count(finished_file_name(base))) continue;
    }
    if (is_msgpack_work_file(path)) {
      const std::string base = path.substr(0, path.size() - kWorkSuffix.size());
      if (names.count(finished_file_name(base))) continue;
    }
    bool regular = false;
    const auto key = key_of(path, &regular);
    if (!key || !regular) continue;
    Listed f;
    f.path = path;
    f.key = *key;
    f.encoding = reader::encoding_of(path, true);
    out.push_back(std::move(f));
  }
  // The file being written: the work file with the newest name (the
  // recorder repairs every other one when it starts).
  for (size_t i = out.size(); i-- > 0;) {
    if (is_msgpack_work_file(out[i].path)) {
      out[i].live = true;
      break;
    }
  }
  // In start order, by their first records (names are local time: not in
  // start order after a daylight-saving fall-back, and a name can be far
  // off); the file being written last.
  std::vector<Listed> kept;
  std::optional<Listed> live;
  for (Listed& f : out) {
    if (f.live) {
      live = std::move(f);
      continue;
    }
    f.facts = facts_of(f.path, f.key);
    if (!f.facts || f.facts->empty) continue;
    kept.push_back(std::move(f));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Listed& a, const Listed& b) { return a.facts->first_t < b.facts->first_t; });
  if (live) kept.push_back(std::move(*live));
  return kept;
}

void HistoryTrendSource::read_appended(LiveFile& live, double latest) {
  if (live.damaged || live.footer) return;
  UniqueFd fd(::open(live.path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != live.dev ||
      static_cast<uint64_t>(st.st_ino) != live.ino) {
    return;  // finished and gone: its finished file takes over
  }
  std::string buf;
  Recent::Writer writer{recent_->state, recent_->chunks, recent_->bytes};
  while (live.offset < static_cast<uint64_t>(st.st_size) && !live.damaged && !live.footer) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadBytes, st.st_size - live.offset));
    buf.resize(want);
    const ssize_t got = ::pread(fd.get(), buf.data(), want, static_cast<off_t>(live.offset));
    if (got <= 0) break;
    buf.resize(static_cast<size_t>(got));
    // The end of the last complete value: a record still being written ends the read.
    size_t complete = 0;
    try {
      for (;;) {
        size_t off = complete;
        msgpack::object_handle oh = msgpack::unpack(buf.data(), buf.size(), off);
        complete = off;
        if (complete == buf.size()) break;
      }
    } catch (const msgpack::insufficient_bytes&) {
    } catch (const std::exception& e) {
      LOG_WARN(kTarget, "could not read all of {}: {} records read, then: {}", debug_quote(live.path),
               live.records, e.what());
      live.damaged = true;
    }
    if (complete == 0) break;
    MemorySource source(buf.data(), complete);
    RecordDecoder decoder(source);
    for (;;) {
      DecodeResult r = decoder.decode_msgpack();
      if (r.unfit) {
        // Passed over, never taken for another kind; the file is read on.
        if (live.skipped++ == 0) {
          LOG_WARN(kTarget, "{}: passed over a value that is no record of any kind (a key that is "
                   "not UTF-8, a field of the wrong type) after {} records; the file is read on, "
                   "and more such values in it are counted at Debug", debug_quote(live.path), live.records);
        } else {
          LOG_DEBUG(kTarget, "{}: passed over {} values that are no record of any kind",
                    debug_quote(live.path), live.skipped);
        }
        continue;
      }
      if (!r.record) {
        if (!r.at_end()) {
          LOG_WARN(kTarget, "could not read all of {}: {} records read, then: {}", debug_quote(live.path),
                   live.records, r.error);
          live.damaged = true;
        }
        break;
      }
      if (!plausible(*r.record, latest)) continue;
      const double t = get_t(*r.record);
      if (const auto* h = std::get_if<HeaderRecord>(&*r.record); h && !live.header) live.header = *h;
      if (std::holds_alternative<FooterRecord>(*r.record)) live.footer = true;
      if (!live.first_t) live.first_t = t;
      live.last_t = live.last_t ? std::max(*live.last_t, t) : t;
      ++live.records;
      live.builder.add(*r.record);
      writer.add(std::move(*r.record));
      if (live.footer) break;
    }
    const bool to_the_end = live.offset + buf.size() >= static_cast<uint64_t>(st.st_size);
    live.offset += complete;
    if (complete < buf.size() && !live.footer && to_the_end) break;  // the rest is being written
  }
  writer.flush();
  trim_recent();
}

/// When the work file began less than the recent seconds ago and the store
/// holds nothing before it (the server started after the last rotation),
/// reads the finished file before it once: its last minutes into the store
/// (before the work file's records) and its finest level as `previous`, so
/// that the views that follow across the rotation are drawn from memory as
/// they are after a rotation seen live, not from the file at each refresh.
void HistoryTrendSource::seed_previous(const std::vector<Listed>& files, double latest) {
  if (!live_ || !live_->first_t || !live_->last_t || recent_->seeded == live_->path) return;
  recent_->seeded = live_->path;  // once per work file, whatever comes of it
  if (recent_->previous || *live_->last_t - *live_->first_t >= recent_seconds_) return;
  if (!recent_->chunks.empty() && !std::holds_alternative<HeaderRecord>(recent_->chunks.front()->records.front())) {
    return;  // the store does not start with the work file
  }
  if (files.size() < 2 || !files.back().live || files[files.size() - 2].live) return;
  const Listed& prev = files[files.size() - 2];
  // Its modification time is about when it ended: long before the work file began, nothing to follow.
  if (static_cast<double>(prev.key.mtime_ns) / 1e9 < *live_->first_t - recent_seconds_) return;
  auto opened = reader::RecordReader::open(prev.path, prev.encoding);
  if (!opened.reader) return;  // a view that needs it says why
  TrendBuilder builder(summary_options(0));
  Recent::Before state;
  std::deque<std::shared_ptr<const Recent::Chunk>> chunks;
  size_t bytes = 0;
  Recent::Writer writer{state, chunks, bytes};
  for (;;) {
    DecodeResult r = opened.reader->next();
    if (!r.record) {
      if (!r.at_end()) return;  // damaged: a view that needs it reads it and says so
      break;
    }
    if (!plausible(*r.record, latest)) continue;
    const double t = get_t(*r.record);
    builder.add(*r.record);
    writer.add(std::move(*r.record));
    while (chunks.size() > 1 && chunks.front()->last_t < t - recent_seconds_) {
      bytes -= chunks.front()->bytes;
      chunks.pop_front();
    }
  }
  writer.flush();
  const auto full = summary_of(prev.path, builder.finish(std::nullopt), 0);
  cache_.put(prev.key, without_levels_below(*full, kFinishedLevel));
  recent_->previous = full;
  recent_->previous_path = prev.path;
  recent_->chunks.insert(recent_->chunks.begin(), chunks.begin(), chunks.end());
  recent_->bytes += bytes;
  trim_recent();
}

void HistoryTrendSource::trim_recent() {
  if (!live_ || !live_->last_t) return;
  const double cutoff = *live_->last_t - recent_seconds_;
  auto& r = *recent_;
  // The last minutes, as much of them as a part of the cap holds (a few minutes of hundreds of signals).
  while (r.chunks.size() > 1 &&
         (get_t(r.chunks.front()->records.back()) < cutoff || r.bytes > cache_.cap() / kRecentShare)) {
    r.bytes -= r.chunks.front()->bytes;
    r.chunks.pop_front();
  }
  if (r.previous && *r.previous->last_t < cutoff) {
    r.previous.reset();
    r.previous_path.clear();
  }
}

/// Leaves the work file followed so far, which is no longer the newest work
/// file: finished (its summary becomes the finished file's when it was read
/// to its footer) or gone.
void HistoryTrendSource::leave_live(const std::vector<Listed>& files) {
  LiveFile& live = *live_;
  bool adopted = false;
  if (live.footer && !live.damaged) {
    const std::string base = live.path.substr(0, live.path.size() - kWorkSuffix.size());
    const std::string finished = finished_file_name(base);
    for (const Listed& f : files) {
      if (f.path != finished) continue;
      const auto full = live_summary(kLevels - 1, -std::numeric_limits<double>::infinity());
      cache_.put(f.key, without_levels_below(*full, kFinishedLevel));
      recent_->previous = full;
      recent_->previous_path = finished;
      adopted = true;
    }
  }
  if (!adopted) *recent_ = Recent{};  // records are missing: start again with the next work file
  live_.reset();
}

void HistoryTrendSource::refresh_live(const std::vector<Listed>& files, double latest) {
  if (!recent_) recent_ = std::make_unique<Recent>();
  const Listed* newest = !files.empty() && files.back().live ? &files.back() : nullptr;
  // Known by name and inode: a new work file often gets the inode of the one just removed.
  if (live_ && (!newest || newest->path != live_->path || newest->key.dev != live_->dev ||
                newest->key.ino != live_->ino)) {
    read_appended(*live_, latest);  // what it got before it was finished, while its name is there
    leave_live(files);
  }
  if (newest) {
    follow(*newest, files, latest);
    seed_previous(files, latest);
  }
  // What the work file's records and cells take counts under the cap too.
  size_t held = recent_->bytes + (recent_->previous ? recent_->previous->bytes() : 0);
  if (live_) held += live_->builder.bytes() + (live_->summary ? live_->summary->bytes() : 0);
  cache_.set_reserved(held + views_.bytes());
}

/// Reads what was appended to the work file `newest`, the one followed now
/// or a new one.
void HistoryTrendSource::follow(const Listed& newest, const std::vector<Listed>& files, double latest) {
  if (!live_) {
    // The store goes on into this file only if it holds every record of the
    // file before it.
    const bool follows = recent_->file.empty() ||
                         (files.size() >= 2 && !recent_->chunks.empty() &&
                          files[files.size() - 2].path ==
                              finished_file_name(recent_->file.substr(0, recent_->file.size() - kWorkSuffix.size())));
    if (!follows) *recent_ = Recent{};
    live_ = std::make_unique<LiveFile>();
    live_->path = newest.path;
    live_->dev = newest.key.dev;
    live_->ino = newest.key.ino;
    recent_->file = newest.path;
  }
  read_appended(*live_, latest);
}

/// The summary of the work file as read so far, up to the level `top_level`
/// at least (the follow view needs only the finest: the others wait until
/// asked), with every cell of that level from `from` on (the cells before
/// may be left out: a view of the last minutes copies only those).
std::shared_ptr<const FileSummary> HistoryTrendSource::live_summary(size_t top_level, double from) {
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

/// The newest record time of the history: the work file's last record, or
/// the end of the last finished file when its summary is at hand.
std::optional<double> HistoryTrendSource::newest_locked(const std::vector<Listed>& files) {
  if (live_ && live_->last_t) return live_->last_t;
  if (files.empty() || files.back().live) return std::nullopt;
  if (recent_->previous && recent_->previous_path == files.back().path) return recent_->previous->last_t;
  if (const auto s = cache_.peek(files.back().key)) return s->last_t;
  return std::nullopt;
}

std::shared_ptr<const FileSummary> HistoryTrendSource::summary_for(const Listed& f, double latest,
                                                                   const Cancelled& cancelled) {
  return cache_.get(f.key, [&] { return read_file_summary(f.path, latest, cancelled); });
}

/// The summaries of finished files, in their order (none for a file that
/// could not be read), those not made yet made side by side, one thread per
/// core: the first view of an hour reads two or three files.
std::vector<std::shared_ptr<const FileSummary>> HistoryTrendSource::summaries_for(
    const std::vector<const Listed*>& files, double latest, const Cancelled& cancelled) {
  std::vector<std::shared_ptr<const FileSummary>> got(files.size());
  // The request's `cancelled` is asked from every thread, one at a time.
  std::mutex cancelled_mu;
  const Cancelled shared = [&] {
    std::lock_guard lock(cancelled_mu);
    return cancelled && cancelled();
  };
  std::atomic<size_t> next{0};
  size_t missing = 0;
  for (const Listed* f : files) missing += cache_.contains(f->key) ? 0 : 1;
  // While summaries are made for a view, the warming thread waits.
  struct Building {
    HistoryTrendSource& src;
    bool on;
    Building(HistoryTrendSource& s, bool b) : src(s), on(b) {
      if (!on) return;
      std::lock_guard lock(src.warm_mu_);
      ++src.requests_building_;
    }
    ~Building() {
      if (!on) return;
      {
        std::lock_guard lock(src.warm_mu_);
        --src.requests_building_;
      }
      src.warm_cv_.notify_all();
    }
  } building(*this, missing > 0);
  auto make = [&] {
    for (size_t i; (i = next++) < files.size() && !shared();) got[i] = summary_for(*files[i], latest, shared);
  };
  {
    const size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), missing);
    std::vector<std::unique_ptr<Thread>> helpers;
    for (size_t n = 1; n < threads; ++n) helpers.push_back(std::make_unique<Thread>("summary", make));
    make();
  }  // the helpers are joined here
  return got;
}

Catalogue HistoryTrendSource::signals() {
  const std::vector<Listed> files = list_files();
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.path);
  const double latest = latest_plausible(names);
  struct Seen {
    SignalSeries::Kind kind = SignalSeries::Kind::Value;
    double first = 0, last = 0;
  };
  std::map<std::string, Seen> seen;
  Catalogue cat;
  Wanted wanted(keys_, {});
  std::optional<HeaderRecord> live_header;
  std::optional<double> live_first, live_last;
  {
    std::lock_guard lock(live_mu_);
    refresh_live(files, latest);
    if (live_) {
      live_header = live_->header;
      live_first = live_->first_t;
      live_last = live_->last_t;
    }
  }
  for (size_t i = 0; i < files.size(); ++i) {
    const Listed& f = files[i];
    std::vector<std::string> keys;
    std::set<std::string> ranges;
    std::optional<double> first, last;
    if (f.live) {
      if (!live_header) continue;
      keys = live_header->keys;
      ranges.insert(live_header->aggregated_keys.begin(), live_header->aggregated_keys.end());
      first = live_first;
      last = live_last;
    } else {
      keys = f.facts->keys;
      ranges = f.facts->ranges;
      first = f.facts->first_t;
      std::shared_ptr<const FileSummary> s = cache_.peek(f.key);
      if (!s && i + 1 == files.size()) s = summary_for(f, latest, nullptr);  // the history's end
      if (s && s->last_t) {
        last = s->last_t;
      } else {
        // Not read yet: it ended before the next file began.
        last = i + 1 < files.size() ? (files[i + 1].live ? live_first : files[i + 1].facts->first_t) : first;
      }
      if (s) {
        for (const auto& sig : s->signals) {
          if (sig.kind == SignalSeries::Kind::Range) ranges.insert(sig.name);
          if (std::find(keys.begin(), keys.end(), sig.name) == keys.end()) keys.push_back(sig.name);
        }
      }
    }
    if (!first || !last) continue;
    if (!cat.first || *first < *cat.first) cat.first = first;
    if (!cat.last || *last > *cat.last) cat.last = last;
    for (const std::string& k : keys) {
      if (!wanted.name(k)) continue;
      auto [it, added] = seen.try_emplace(k, Seen{SignalSeries::Kind::Value, *first, *last});
      if (ranges.count(k)) it->second.kind = SignalSeries::Kind::Range;
      it->second.first = std::min(it->second.first, *first);
      it->second.last = std::max(it->second.last, *last);
    }
  }
  for (const auto& [name, s] : seen) cat.signals.push_back(SignalInfo{name, s.kind, s.first, s.last});
  if (!files_) cat.unreadable = presence_.last();
  return cat;
}

std::optional<TrendAnswer> HistoryTrendSource::trend(const TrendQuery& query, const Cancelled& cancelled) {
  const std::vector<Listed> all = list_files();
  std::vector<std::string> names;
  for (const auto& f : all) names.push_back(f.path);
  const double latest = latest_plausible(names);

  // The files of the window, as the reader's whole-window selection keeps them.
  std::optional<double> live_first;
  std::deque<std::shared_ptr<const Recent::Chunk>> chunks;  // a copy of the list, read unlocked
  std::string previous_path;
  std::shared_ptr<const FileSummary> previous;
  std::optional<double> newest;
  {
    std::lock_guard lock(live_mu_);
    refresh_live(all, latest);
    if (live_) {
      live_first = live_->first_t;
      chunks = recent_->chunks;
    }
    previous_path = recent_->previous_path;
    previous = recent_->previous;
    newest = newest_locked(all);
  }
  auto first_of = [&](const Listed& f) -> std::optional<double> {
    return f.live ? live_first : std::optional<double>(f.facts->first_t);
  };
  std::vector<const Listed*> window;
  for (const Listed& f : all) {
    const auto first = first_of(f);
    if (!first) continue;
    if (*first > query.until) break;
    if (*first < query.since && !window.empty() && *first_of(*window.back()) < query.since) window.pop_back();
    window.push_back(&f);
  }

  Wanted wanted(keys_, query.keys);
  size_t signals = 0;
  {
    std::set<std::string> shown;
    for (const Listed* f : window) {
      if (f->facts) {
        for (const auto& k : f->facts->keys) {
          if (wanted.name(k)) shown.insert(k);
        }
      }
    }
    signals = std::max<size_t>(shown.size(), 1);
  }
  const TrendOptions defaults;
  const size_t points = std::max(std::min(defaults.min_points, query.points),
                                 std::min(query.points, defaults.page_budget / signals));

  TrendAnswer answer;
  answer.newest = newest;
  for (const Listed* f : window) answer.files.push_back(f->path);

  // The recent records cover the view when they reach back a little before
  // it, or hold all of the file being written: the views that follow it.
  std::optional<size_t> recent_from;  // the chunk to replay from
  if (!window.empty() && window.back()->live) {
    for (size_t i = chunks.size(); i-- > 0;) {
      if (get_t(chunks[i]->records.front()) <= query.since - kRecentMargin) {
        recent_from = i;
        break;
      }
    }
    if (!recent_from && !chunks.empty() && window.size() == 1 && live_first &&
        get_t(chunks.front()->records.front()) <= *live_first) {
      recent_from = 0;
    }
  }
  // With `only`, the records of those signals alone (and the file markers),
  // as `replay` would keep them of all records.
  auto replay_recent = [&](Replay& replay, const std::set<std::string>* only) {
    const Recent::Before& before = chunks[*recent_from]->before;
    if (before.marker) replay.early(*before.marker);
    for (const auto& [name, r] : before.last) replay.carry(r);
    std::vector<uint32_t> picked;
    for (size_t i = *recent_from; i < chunks.size() && !replay.over(); ++i) {
      const Recent::Chunk& c = *chunks[i];
      if (!only) {
        for (const Record& r : c.records) {
          if (!replay.feed(r)) break;
        }
        continue;
      }
      // The records after the first one past the window are not read.
      auto end = static_cast<uint32_t>(c.records.size());
      if (c.last_t >= query.until) {
        for (uint32_t j = 0; j < end; ++j) {
          const double t = get_t(c.records[j]);
          if (t >= query.until) {
            end = j;
            break;
          }
          replay.reached(t);
        }
      } else {
        replay.reached(c.last_t);
      }
      picked.clear();
      for (uint32_t j : c.markers) {
        if (j < end) picked.push_back(j);
      }
      for (const std::string& name : *only) {
        const auto it = c.positions.find(name);
        if (it == c.positions.end()) continue;
        for (uint32_t j : it->second) {
          if (j < end) picked.push_back(j);
        }
      }
      std::sort(picked.begin(), picked.end());
      for (uint32_t j : picked) {
        if (!replay.feed(c.records[j])) break;
      }
      if (end < c.records.size()) replay.reached_until();
    }
  };

  // The finest level serves only views of the file being written and the one before it.
  bool recent_only = !window.empty();
  for (const Listed* f : window) recent_only = recent_only && (f->live || (previous && f->path == previous_path));
  const std::optional<Plan> plan = plan_for(query.since, query.until, points, recent_only ? 0 : kFinishedLevel);
  if (!plan) {
    // Finer than the finest level: the records themselves, from the recent
    // ones when they cover the view.
    // Of finished files only: answered once, then from memory.
    std::optional<FineViewKey> kept;
    if (!recent_from && !window.empty() && !window.back()->live) {
      kept = FineViewKey{{}, query.since, query.until, query.points, query.keys, latest};
      for (const Listed* f : window) kept->files.push_back(f->key);
      if (const auto hit = views_.find(*kept)) {
        answer = *hit;
        answer.newest = newest;
        return answer;
      }
    }
    Replay replay(query, query.points, latest, wanted, cancelled);
    if (recent_from) {
      replay_recent(replay, nullptr);
    } else {
      // Through the reader: a work file that the recorder finishes while
      // it is read goes on in its finished file, no record lost or doubled.
      std::vector<std::string> paths;
      for (const Listed* f : window) paths.push_back(f->path);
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

  // From the summaries.
  std::vector<const Listed*> finished;
  for (const Listed* f : window) {
    if (!f->live && !(previous && f->path == previous_path)) finished.push_back(f);
  }
  std::vector<std::shared_ptr<const FileSummary>> made = summaries_for(finished, latest, cancelled);
  std::vector<std::shared_ptr<const FileSummary>> summaries;
  for (size_t i = 0, j = 0; i < window.size(); ++i) {
    const Listed* f = window[i];
    std::shared_ptr<const FileSummary> s;
    if (f->live) {
      std::lock_guard lock(live_mu_);
      if (live_ && live_->path == f->path) s = live_summary(plan->level, plan->origin());
    } else if (previous && f->path == previous_path) {
      s = previous;
    } else {
      s = std::move(made[j++]);
    }
    if (s && s->first_t) summaries.push_back(std::move(s));
  }
  if (cancelled && cancelled()) return std::nullopt;

  const Plan& p = *plan;
  Trend& trend = answer.trend;
  trend.grid = BucketGrid{p.origin(), p.width()};
  trend.points = points;
  struct Out {
    SignalSeries::Kind kind = SignalSeries::Kind::Value;
    std::vector<Bucket> buckets;
    uint64_t records = 0;
    bool any = false;
  };
  std::map<std::string, Out> out;
  const double end = p.origin() + static_cast<double>(p.buckets) * p.width();
  for (size_t i = 0; i < summaries.size(); ++i) {
    const FileSummary& s = *summaries[i];
    if (i > 0) {
      const FileSummary& prev = *summaries[i - 1];
      if (*s.first_t - *prev.last_t > kGapSeconds && *s.first_t > p.origin() && *prev.last_t < end) {
        trend.gaps.push_back({*prev.last_t, *s.first_t});
      }
    }
    for (const Gap& g : s.gaps) {
      if (g.to > p.origin() && g.from < end) trend.gaps.push_back(g);
    }
    const int64_t base = s.first_cell[p.level] - p.origin_cell;
    for (const SignalCells& sig : s.signals) {
      if (!wanted.name(sig.name)) continue;
      const CellRuns& cells = sig.levels[p.level];
      // Cells before the origin or past the last bucket are left out.
      const int64_t from = std::max<int64_t>(0, -base);
      const int64_t to = std::min<int64_t>(static_cast<int64_t>(cells.size()),
                                           static_cast<int64_t>(p.buckets) * p.k - base);
      if (from >= to) continue;
      Out& o = out[sig.name];
      if (o.buckets.empty()) o.buckets.resize(p.buckets);
      if (sig.kind == SignalSeries::Kind::Range) o.kind = sig.kind;
      // A run of equal cells is merged cell by cell, in order: the sums are of floating point.
      cells.for_each_run(static_cast<size_t>(from), static_cast<size_t>(to),
                         [&](size_t first, size_t count, const Bucket& cell) {
                           if (!cell.covered && cell.records == 0) return;
                           const int64_t at = static_cast<int64_t>(first) + base;  // >= 0: first >= from
                           auto b = static_cast<size_t>(at / p.k);
                           int64_t in = at % p.k;  // cells of bucket b before this one
                           for (size_t n = 0; n < count; ++n) {
                             o.buckets[b].merge(cell);
                             if (++in == p.k) {
                               in = 0;
                               ++b;
                             }
                           }
                           o.records += static_cast<uint64_t>(cell.records) * count;
                           o.any = true;
                         });
    }
  }
  // A signal with no more records in the view than points keeps its spans,
  // as on the static page: from the recent records when they cover the view
  // (a pass over them that takes only those signals).
  std::map<std::string, SignalSeries> exact;
  if (recent_from) {
    std::set<std::string> sparse;
    for (const auto& [name, o] : out) {
      if (o.any && o.records <= points) sparse.insert(name);
    }
    if (!sparse.empty()) {
      Wanted few(keys_, query.keys);
      few.only(sparse);
      Replay replay(query, points, latest, few, cancelled);
      replay_recent(replay, &sparse);
      if (replay.cancelled()) return std::nullopt;
      for (SignalSeries& series : replay.finish().signals) {
        if (!series.reduced()) exact.emplace(series.name(), std::move(series));
      }
    }
  }
  for (auto& [name, o] : out) {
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
  if (!summaries.empty()) {
    trend.first_t = std::max(*summaries.front()->first_t, query.since);
    const double last = *summaries.back()->last_t;
    trend.last_t = last >= query.until ? query.until : last;
  }
  return answer;
}

}  // namespace tidemark::trend::serve
