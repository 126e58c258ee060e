// serve_bench gen DIR [HOURS]: writes HOURS (default 24) of history at the
// simulator's default rate (20 analog signals recorded as ranges and 10
// integer signals, about 475 records a second) into DIR as the recorder
// does: files of 100 MB of MessagePack, xz-compressed, the newest 20
// minutes left as a work file "….msgpack_" that is still being written.
// To write a day in minutes, the files are compressed at preset 0's speed
// with preset 6's dictionary on two threads, in xz blocks that end at a
// record boundary every 4 MiB, as the recorder's do. SIGNALS=300 (a
// multiple of 30) writes that many signals, as many more records a second,
// and a work file of as many fewer minutes. GEN_END (Unix seconds, default
// now) ends the history there instead, with a plant of its own seeded from
// it: gen_slices.sh writes a long history as such slices side by side.
//
// serve_bench run DIR: measures HistoryTrendSource over DIR as the trend
// server uses it: the first call, the follow refresh (the last 10 minutes at
// 1500 points, once a second while a second of records is appended to the
// work file), a 1-hour view, a 24-hour view first and second time, the peak
// RSS, and how many days of 30 and of 300 signals fit under 512 MB of
// summaries. Prints figures only. It appends to the work file in DIR and
// rewrites DIR/work_end: run it on a copy (run.sh makes one).
//
// serve_bench sizes FILE...: the summary a finished file gets (read as the
// server reads it; a work file "….msgpack_" is read as it is), per file and
// in all: bytes, signals, records, the hours it spans, and from these the
// bytes per day and the days of 30 and of 300 such signals under 512 MB.
//
// serve_bench digest DIR: draws a fixed set of views over DIR from a fresh
// source, reading only, and prints a hash of every answer (each bucket's
// fields bit by bit, the spans, gaps and times), so that two builds can be
// shown to answer alike; with REPEAT, the views are drawn again that many
// times from the warm summaries and the time printed.
//
// serve_bench cold DIR: the first 1-hour, 24-hour, 7-day and 30-day view of
// a source just made (as a server just started), each with and without the
// work file read before (VIEWS="24-hour,7-day" draws only those, and no
// fine view). serve_bench wide DIR COUNT: COUNT different wide
// views one after another under CACHE_MB (default 64): median, slowest,
// peak RSS. serve_bench fine DIR [COUNT]: COUNT (default 12) different
// 5-minute full-detail views BACK_HOURS (default 7) hours back, each the
// first of its window.
//
// With INDEX_DIR set, run, digest, cold and wide read and store summaries in
// the history index there (as `tidetrend --index-dir`).

#include <lzma.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "record/codec.h"
#include "record/record.h"
#include "summary/history_trend_source.h"
#include "summary/summary_index.h"
#include "trend/read_trend.h"
#include "xz_file.h"

namespace {

using namespace tidemark;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "serve_bench: %s\n", what.c_str());
  std::exit(1);
}

/// The simulator's mix: 20 analog signals closing a range now and then,
/// 10 integer signals changing, about 475 records a second in all; or
/// `scale` times as many signals and records.
class Plant {
 public:
  Plant(double t, int scale, uint64_t seed) : t_(t), rate_(475.0 * scale), gen_(seed) {
    for (int i = 1; i <= 20 * scale; ++i) analog_.push_back({"IORSH_AI_" + std::to_string(i), 100 * unit_(gen_), t});
    for (int i = 1; i <= 10 * scale; ++i) digital_.push_back({"MEMSH_M_F_" + std::to_string(i), 0, t});
  }
  double t() const { return t_; }
  Record header() const {
    HeaderRecord h;
    h.t = t_;
    for (const auto& a : analog_) {
      h.keys.push_back(a.name);
      h.aggregated_keys.push_back(a.name);
    }
    for (const auto& d : digital_) h.keys.push_back(d.name);
    return h;
  }
  /// Every signal's state, as a file starts with it.
  void forced(std::string& out) {
    for (auto& a : analog_) out_range(a, out);
    for (auto& d : digital_) out_value(d, out);
  }
  /// The records up to `until`, appended to `out`; their count.
  size_t run(double until, std::string& out) {
    size_t n = 0;
    while (t_ < until) {
      t_ += (0.5 + unit_(gen_)) / rate_;
      if (unit_(gen_) < 400.0 / 475) {
        out_range(analog_[gen_() % analog_.size()], out);
      } else {
        out_value(digital_[gen_() % digital_.size()], out);
      }
      ++n;
    }
    return n;
  }

 private:
  struct Analog {
    std::string name;
    double level, t_prev;
  };
  struct Digital {
    std::string name;
    int32_t value;
    double t_prev;
  };
  void out_range(Analog& a, std::string& out) {
    const double lo = a.level - unit_(gen_), hi = a.level + unit_(gen_);
    RangeRecord r;
    r.k = a.name;
    r.min = RecordNum::Float(lo);
    r.max = RecordNum::Float(hi);
    r.avg = lo + (hi - lo) * unit_(gen_);
    r.reason = RangeReason::Timeout;
    r.t = t_;
    r.t_prev = a.t_prev;
    a.t_prev = t_;
    a.level += unit_(gen_) - 0.5;
    encode_msgpack(Record{r}, out);
  }
  void out_value(Digital& d, std::string& out) {
    ValueRecord v;
    v.type_ = ValueType::ValueInteger;
    v.k = d.name;
    v.v_prev = RecordNum::Int(d.value);
    d.value = static_cast<int32_t>(gen_() % 1000);
    v.v = RecordNum::Int(d.value);
    v.reason = ValueReason::Change;
    v.t = t_;
    v.t_prev = d.t_prev;
    d.t_prev = t_;
    encode_msgpack(Record{v}, out);
  }
  double t_;
  double rate_;  // records a second
  std::mt19937_64 gen_;
  std::uniform_real_distribution<double> unit_{0.0, 1.0};
  std::vector<Analog> analog_;
  std::vector<Digital> digital_;
};

std::string stamp(double t) {
  const auto s = static_cast<std::time_t>(t);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

int gen(const std::string& dir, double hours) {
  const char* gen_end = std::getenv("GEN_END");
  const double end = gen_end != nullptr ? std::atof(gen_end) : std::floor(static_cast<double>(std::time(nullptr)));
  if (!(end > 0)) fail("GEN_END must be a time in Unix seconds");
  const int scale = std::getenv("SIGNALS") ? std::atoi(std::getenv("SIGNALS")) / 30 : 1;
  if (scale < 1) fail("SIGNALS must be a multiple of 30");
  // About 60 MB of records in the work file, as 20 minutes of 30 signals.
  const double work_start = end - 1200.0 / scale;
  Plant plant(end - hours * 3600 - 600, scale, gen_end != nullptr ? static_cast<uint64_t>(end) : 20261217);
  constexpr size_t kFileBytes = 100u << 20;
  constexpr size_t kBlockBytes = 4u << 20;  // as the recorder ends its xz blocks
  size_t files = 0, records = 0;
  while (plant.t() < work_start) {
    const std::string path = dir + "/signals." + stamp(plant.t()) + ".msgpack.xz";
    bench::XzFile out("serve_bench", path + ".tmp", 0, 2);
    std::string buf, all;
    size_t bytes = 0;
    encode_msgpack(plant.header(), buf);
    plant.forced(buf);
    size_t block = 0;
    while (bytes < kFileBytes && plant.t() < work_start) {
      records += plant.run(std::min(plant.t() + 1.0, work_start), buf);
      bytes += buf.size();
      block += buf.size();
      out.write(buf);
      buf.clear();
      if (block >= kBlockBytes) {
        out.end_block();
        block = 0;
      }
    }
    plant.forced(buf);
    encode_msgpack(Record{FooterRecord{"footer", plant.t()}}, buf);
    out.write(buf);
    out.finish();
    if (std::rename((path + ".tmp").c_str(), path.c_str()) != 0) fail("cannot rename " + path);
    ++files;
    std::fprintf(stderr, "\rwrote %zu files, %zu records", files, records);
  }
  std::string buf;
  encode_msgpack(plant.header(), buf);
  plant.forced(buf);
  records += plant.run(end, buf);
  std::ofstream(dir + "/signals." + stamp(work_start) + ".msgpack_", std::ios::binary) << buf;
  std::ofstream(dir + "/work_end") << std::to_string(plant.t());
  std::fprintf(stderr, "\rwrote %zu files and a work file, %zu records\n", files, records);
  return 0;
}

/// The history index named by $INDEX_DIR, or none.
std::shared_ptr<trend::serve::SummaryIndex> index_from_env() {
  const char* dir = std::getenv("INDEX_DIR");
  if (dir == nullptr || *dir == '\0') return nullptr;
  return std::make_shared<trend::serve::SummaryIndex>(dir, 0, "serve_bench");
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

/// Seconds of CPU this process has used.
double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double peak_rss_mb() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024;
}

int run(const std::string& dir) {
  double end = 0;
  std::ifstream(dir + "/work_end") >> end;
  if (end <= 0) fail("no work_end in " + dir + ": run gen first");
  std::string work;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().string().ends_with(".msgpack_")) work = e.path().string();
  }
  if (work.empty()) fail("no work file in " + dir);
  constexpr size_t kCap = 512u << 20;
  trend::serve::HistoryTrendSource source(std::nullopt, dir, {}, kCap, 900, index_from_env());
  auto query = [&](double since, double until, size_t points) {
    const auto t0 = Clock::now();
    const auto a = source.trend(trend::serve::TrendQuery{since, until, {}, points}, nullptr);
    const double ms = ms_since(t0);
    if (!a) fail("no answer");
    return std::pair{ms, a->trend.records};
  };

  auto t0 = Clock::now();
  const auto cat = source.signals();
  std::printf("first call (lists the files, reads the work file): %.0f ms, %zu signals\n", ms_since(t0),
              cat.signals.size());

  // Follow: a second of records appended, then the last 10 minutes.
  Plant plant(end, 1, 20261217);
  std::vector<double> follow;
  uint64_t follow_records = 0;
  const int refreshes = std::getenv("SERVE_BENCH_REFRESHES") ? std::atoi(std::getenv("SERVE_BENCH_REFRESHES")) : 20;
  for (int i = 0; i < refreshes; ++i) {
    std::string buf;
    plant.run(plant.t() + 1.0, buf);
    std::ofstream(work, std::ios::binary | std::ios::app) << buf;
    const auto [ms, n] = query(plant.t() - 600, plant.t(), 1500);
    follow.push_back(ms);
    follow_records = n;
  }
  end = plant.t();
  std::ofstream(dir + "/work_end") << std::to_string(end);
  std::sort(follow.begin(), follow.end());
  std::printf("follow refresh (last 10 min, 1500 points, %llu records): median %.1f ms, max %.1f ms over %zu\n",
              static_cast<unsigned long long>(follow_records), follow[follow.size() / 2], follow.back(), follow.size());
  if (std::getenv("SERVE_BENCH_FOLLOW_ONLY")) return 0;  // for a profile of the refresh alone

  const auto [h1, h1n] = query(end - 6 * 3600, end - 5 * 3600, 1500);
  std::printf("1-hour view 6 h ago, 1500 points, first time: %.0f ms (%llu records)\n", h1,
              static_cast<unsigned long long>(h1n));
  const auto [h1b, h1bn] = query(end - 6 * 3600 + 600, end - 5 * 3600 + 600, 1500);
  std::printf("1-hour view 10 min later, second time: %.0f ms\n", h1b);
  const auto [h1c, h1cn] = query(end - 3600, end, 1500);
  std::printf("1-hour view, the last hour: %.0f ms\n", h1c);
  const auto [f5, f5n] = query(end - 7 * 3600, end - 7 * 3600 + 5, 1500);
  std::printf("5-second view 7 h ago (reads the file): %.0f ms (%llu records)\n", f5,
              static_cast<unsigned long long>(f5n));
  const auto [d1, d1n] = query(end - 86400, end, 1500);
  std::printf("24-hour view, 1500 points, first time: %.0f ms (%llu records)\n", d1,
              static_cast<unsigned long long>(d1n));
  const auto [d2, d2n] = query(end - 86400, end, 1500);
  std::printf("24-hour view, second time: %.0f ms\n", d2);
  const auto [d3, d3n] = query(end - 86400 + 60, end + 60, 1900);
  std::printf("24-hour view a minute on, 1900 points: %.0f ms\n", d3);

  std::printf("peak RSS: %.0f MB\n", peak_rss_mb());
  // The 24-hour view touched the files of one day (and the one before it began).
  const double per_day = static_cast<double>(source.summary_bytes());
  const double per_file = per_day / static_cast<double>(std::max<size_t>(source.summary_count(), 1));
  std::printf("summaries of the day's %zu finished files: %.1f MB (%.2f MB per file)\n", source.summary_count(),
              per_day / 1e6, per_file / 1e6);
  std::printf("days under 512 MB: %.1f of 30 signals, %.2f of 300 signals\n", kCap / per_day, kCap / (per_day * 10));

  // Another server, its summaries built ahead on the warming thread.
  {
    trend::serve::HistoryTrendSource warmed(std::nullopt, dir, {}, kCap, 900, index_from_env());
    const auto w0 = Clock::now();
    warmed.start_warming();
    size_t finished = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      finished += e.path().string().ends_with(".msgpack.xz");
    while (warmed.summary_count() < finished && warmed.summary_bytes() < kCap / 10 * 9 && ms_since(w0) < 900000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("warming thread: %zu summaries in %.0f s\n", warmed.summary_count(), ms_since(w0) / 1000);
    const auto a0 = Clock::now();
    const auto a =
        warmed.trend(trend::serve::TrendQuery{end - 9 * 3600 + 123, end - 8 * 3600 + 123, {}, 1500}, nullptr);
    std::printf("1-hour view 9 h ago, first time after warming: %.0f ms\n", ms_since(a0));
    const auto b0 = Clock::now();
    const auto b = warmed.trend(trend::serve::TrendQuery{end - 86400, end, {}, 1500}, nullptr);
    std::printf("24-hour view, first time after warming: %.0f ms\n", ms_since(b0));
    if (!a || !b) fail("no answer");
  }

  return 0;
}

/// The first view of each width from a source just made, as a server just
/// started draws it: the whole call (the work file read first), and the
/// view alone after a first call that read it.
int cold(const std::string& dir) {
  double end = 0;
  std::ifstream(dir + "/work_end") >> end;
  if (end <= 0) fail("no work_end in " + dir);
  const size_t cap = (std::getenv("CACHE_MB") ? std::strtoull(std::getenv("CACHE_MB"), nullptr, 10) : 512) << 20;
  const struct {
    const char* what;
    double seconds;
  } views[] = {{"1-hour", 3600}, {"24-hour", 86400}, {"7-day", 7 * 86400}, {"30-day", 30 * 86400}};
  // VIEWS names the views to draw ("24-hour,7-day"), and then no fine view; all by default.
  const char* only = std::getenv("VIEWS");
  const auto drawn = [&](const char* what) {
    return only == nullptr || (std::string(",") + only + ",").find(std::string(",") + what + ",") != std::string::npos;
  };
  for (const auto& v : views) {
    if (!drawn(v.what)) continue;
    for (bool work_first : {false, true}) {
      trend::serve::HistoryTrendSource source(std::nullopt, dir, {}, cap, 900, index_from_env());
      double work_ms = 0;
      if (work_first) {
        const auto w0 = Clock::now();
        source.signals();
        work_ms = ms_since(w0);
      }
      const double c0 = cpu_seconds();
      const auto t0 = Clock::now();
      const auto a = source.trend(trend::serve::TrendQuery{end - v.seconds, end, {}, 1500}, nullptr);
      if (!a) fail("no answer");
      std::printf("%s view of a source just made%s: %.0f ms, %.2f CPU-s, %zu files read, %zu entries read%s\n", v.what,
                  work_first ? " after a first call" : "", ms_since(t0), cpu_seconds() - c0, source.files_summarised(),
                  source.entries_loaded(),
                  work_first ? fmt::format(" (that call: {:.0f} ms, the work file read)", work_ms).c_str() : "");
    }
  }
  // Fine views: 5 minutes (1500 points: 0.2 s each) at four places in the files 7 hours back.
  for (double back : {0.0, 600.0, 1200.0, 1800.0}) {
    if (only != nullptr) break;
    trend::serve::HistoryTrendSource source(std::nullopt, dir, {}, cap, 900, index_from_env());
    source.signals();
    const double since = end - 7 * 3600 - back;
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    if (!source.trend(trend::serve::TrendQuery{since, since + 300, {}, 1500}, nullptr)) fail("no answer");
    std::printf("5-minute view 7 h %.0f min back, first time: %.0f ms, %.2f CPU-s (%s)\n", back / 60, ms_since(t0),
                cpu_seconds() - c0,
                source.taken_up() > 0 ? "read from the block that holds it" : "its file read from its start");
  }
  std::printf("peak RSS: %.0f MB (cap %zu MB)\n", peak_rss_mb(), cap >> 20);
  return 0;
}

/// COUNT different 5-minute full-detail views (1500 points: 0.2 s each),
/// 137 s apart from BACK_HOURS (default 7) hours back, each the first of
/// its window, from one source whose work file was read first: each one's
/// time, the median.
int fine(const std::string& dir, int count) {
  double end = 0;
  std::ifstream(dir + "/work_end") >> end;
  if (end <= 0) fail("no work_end in " + dir);
  trend::serve::HistoryTrendSource source(std::nullopt, dir, {}, size_t{512} << 20, 900, index_from_env());
  source.signals();
  const double back = std::getenv("BACK_HOURS") ? std::atof(std::getenv("BACK_HOURS")) : 7;
  std::vector<double> ms;
  const double c0 = cpu_seconds();
  for (int i = 0; i < count; ++i) {
    const double since = end - back * 3600 - 137.0 * i;
    const auto t0 = Clock::now();
    if (!source.trend(trend::serve::TrendQuery{since, since + 300, {}, 1500}, nullptr)) fail("no answer");
    ms.push_back(ms_since(t0));
    std::printf("%.0f ", ms.back());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("\n%d 5-minute views: median %.0f ms, slowest %.0f ms, %.2f CPU-s each; %zu read from a block\n", count,
              ms[ms.size() / 2], ms.back(), (cpu_seconds() - c0) / count, source.taken_up());
  return 0;
}

/// COUNT different wide views (1 to 12 hours, 1500 points, anywhere in the
/// last day) one after another from one source: their median and slowest
/// time and the peak RSS, under CACHE_MB.
int wide(const std::string& dir, int count) {
  double end = 0;
  std::ifstream(dir + "/work_end") >> end;
  if (end <= 0) fail("no work_end in " + dir);
  const size_t cap = (std::getenv("CACHE_MB") ? std::strtoull(std::getenv("CACHE_MB"), nullptr, 10) : 64) << 20;
  trend::serve::HistoryTrendSource source(std::nullopt, dir, {}, cap, 900, index_from_env());
  source.signals();
  const double rss0 = peak_rss_mb();
  std::mt19937_64 gen(35);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> ms;
  const auto all0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    const double span = 3600 * (1 + 11 * unit(gen));
    const double since = end - 86400 + (86400 - span) * unit(gen);
    const auto t0 = Clock::now();
    if (!source.trend(trend::serve::TrendQuery{since, since + span, {}, 1500}, nullptr)) fail("no answer");
    ms.push_back(ms_since(t0));
  }
  const double all = ms_since(all0);
  std::sort(ms.begin(), ms.end());
  std::printf(
      "%d wide views under --cache-mb %zu: %.0f s in all, median %.0f ms, slowest %.0f ms; files read %zu, "
      "entries read %zu; peak RSS %.0f MB (%.0f MB after the first call)\n",
      count, cap >> 20, all / 1000, ms[ms.size() / 2], ms.back(), source.files_summarised(), source.entries_loaded(),
      peak_rss_mb(), rss0);
  return 0;
}

constexpr double kCapBytes = 512.0 * (1u << 20);

int sizes(const std::vector<std::string>& files) {
  const double latest = trend::latest_plausible(files);
  double bytes = 0, seconds = 0;
  size_t signals = 0;
  uint64_t records = 0;
  for (const std::string& path : files) {
    const auto t0 = Clock::now();
    const auto s = trend::serve::read_file_summary(path, latest, nullptr);
    if (!s || !s->first_t) {
      std::printf("%s: no summary\n", path.c_str());
      continue;
    }
    const double span = *s->last_t - *s->first_t;
    std::printf("%s: %zu bytes, %zu signals, %llu records, %.2f h, built in %.0f ms\n", path.c_str(), s->bytes(),
                s->signals.size(), static_cast<unsigned long long>(s->records), span / 3600, ms_since(t0));
    if (std::getenv("SERVE_BENCH_DETAIL")) {  // per signal: the cells and runs of each level
      for (const auto& sig : s->signals) {
        std::printf("  %-24s %-5s %8llu records", sig.name.c_str(),
                    sig.kind == trend::SignalSeries::Kind::Range ? "range" : "value",
                    static_cast<unsigned long long>(sig.records));
        size_t b = 0;
        for (size_t l = s->base_level; l <= s->top_level; ++l) {
          std::printf(" | %zu/%zu", sig.levels[l].runs(), sig.levels[l].size());
          b += sig.levels[l].bytes();
        }
        std::printf(" | %zu bytes\n", b);
      }
    }
    bytes += static_cast<double>(s->bytes());
    seconds += span;
    signals = std::max(signals, s->signals.size());
    records += s->records;
  }
  if (seconds <= 0) fail("no summary of any length");
  const double per_day = bytes / seconds * 86400;
  // Scaled to 30 signals, then to 300 of the same mix.
  const double per_day30 = per_day * 30 / static_cast<double>(std::max<size_t>(signals, 1));
  std::printf("summaries: %.0f bytes for %.2f h of %zu signals (%.0f records/s): %.2f MB per day\n", bytes,
              seconds / 3600, signals, static_cast<double>(records) / seconds, per_day / 1e6);
  std::printf("days under 512 MB: %.1f of 30 signals, %.2f of 300 signals (scaled from %zu)\n", kCapBytes / per_day30,
              kCapBytes / (per_day30 * 10), signals);
  return 0;
}

/// FNV-1a over bytes.
struct Hash {
  uint64_t h = 1469598103934665603ull;
  void bytes(const void* p, size_t n) {
    const auto* c = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ c[i]) * 1099511628211ull;
  }
  template <class T>
  void add(const T& v) {
    bytes(&v, sizeof v);
  }
  void add(const std::string& s) { bytes(s.data(), s.size()); }
};

uint64_t digest_of(const trend::Trend& t) {
  Hash h;
  h.add(t.grid.origin);
  h.add(t.grid.width);
  h.add(t.records);
  h.add(t.first_t.value_or(-1));
  h.add(t.last_t.value_or(-1));
  for (const auto& g : t.gaps) {
    h.add(g.from);
    h.add(g.to);
  }
  for (const auto& s : t.signals) {
    h.add(s.name());
    h.add(static_cast<int>(s.kind()));
    h.add(s.reduced());
    h.add(s.records());
    for (const auto& b : s.buckets()) {
      h.add(b.min), h.add(b.max), h.add(b.wsum), h.add(b.dur), h.add(b.psum);
      h.add(b.pcount), h.add(b.records), h.add(b.covered), h.add(b.end_value), h.add(b.end_start);
    }
    for (const auto& sp : s.spans()) {
      h.add(sp.t0), h.add(sp.t1), h.add(sp.min), h.add(sp.max), h.add(sp.mean), h.add(sp.rec_t), h.add(sp.records);
    }
  }
  return h.h;
}

int digest(const std::string& dir, int repeat) {
  double end = 0;
  std::ifstream(dir + "/work_end") >> end;
  if (end <= 0) fail("no work_end in " + dir);
  trend::serve::HistoryTrendSource source(std::nullopt, dir, {}, 1u << 30, 900, index_from_env());
  struct View {
    double since, until;
    size_t points;
  };
  const View views[] = {
      {end - 86400, end, 1500},
      {end - 86400 + 60, end + 60, 1900},
      {end - 86400 + 123.4, end, 700},
      {end - 7 * 86400, end, 1500},
      {end - 6 * 3600, end - 5 * 3600, 1500},
      {end - 6 * 3600 + 0.7, end - 4 * 3600 - 3, 1000},
      {end - 8 * 3600, end, 1500},
      {end - 3 * 3600 + 5, end - 3 * 3600 + 905, 100},
      {end - 3600, end, 1500},
      {end - 600, end, 1500},
      {end - 20 * 3600, end - 12 * 3600, 37},
  };
  Hash all;
  for (const View& v : views) {
    const auto t0 = Clock::now();
    const auto a = source.trend(trend::serve::TrendQuery{v.since, v.until, {}, v.points}, nullptr);
    if (!a) fail("no answer");
    const uint64_t d = digest_of(a->trend);
    all.add(d);
    std::printf("view %+.1f h .. %+.1f h, %zu points: width %g s, %zu signals, %016llx (%.0f ms)\n",
                (v.since - end) / 3600, (v.until - end) / 3600, v.points, a->trend.grid.width, a->trend.signals.size(),
                static_cast<unsigned long long>(d), ms_since(t0));
  }
  std::printf("digest of all views: %016llx\n", static_cast<unsigned long long>(all.h));
  // The same views again from warm summaries, `repeat` times.
  std::vector<double> day;
  const auto r0 = Clock::now();
  for (int i = 0; i < repeat; ++i) {
    for (const View& v : views) {
      const auto t0 = Clock::now();
      if (!source.trend(trend::serve::TrendQuery{v.since, v.until, {}, v.points}, nullptr)) fail("no answer");
      if (&v == &views[0]) day.push_back(ms_since(t0));
    }
  }
  if (repeat > 0) {
    std::sort(day.begin(), day.end());
    std::printf("views again %d times: %.0f ms; the 24-hour view: median %.2f ms\n", repeat, ms_since(r0),
                day[day.size() / 2]);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Log lines (TIDEMARK_LOG sets the level) go to standard error only.
  tidemark::log::log_init(std::nullopt, "/dev/null", "error", tidemark::log::LogFileRule::kOptional);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && (argc == 3 || argc == 4)) return gen(argv[2], argc == 4 ? std::atof(argv[3]) : 24);
  if (mode == "run" && argc == 3) return run(argv[2]);
  if (mode == "cold" && argc == 3) return cold(argv[2]);
  if (mode == "wide" && argc == 4) return wide(argv[2], std::atoi(argv[3]));
  if (mode == "fine" && (argc == 3 || argc == 4)) return fine(argv[2], argc == 4 ? std::atoi(argv[3]) : 12);
  if (mode == "sizes" && argc >= 3) return sizes(std::vector<std::string>(argv + 2, argv + argc));
  if (mode == "digest" && (argc == 3 || argc == 4)) return digest(argv[2], argc == 4 ? std::atoi(argv[3]) : 0);
  std::fprintf(stderr,
               "usage: serve_bench gen DIR [HOURS] | serve_bench run DIR | serve_bench sizes FILE... | "
               "serve_bench digest DIR [REPEAT] | serve_bench cold DIR | serve_bench wide DIR COUNT | "
               "serve_bench fine DIR [COUNT]\n");
  return 2;
}
