#include "summary/history_trend_source.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "page.h"
#include "support/history.h"
#include "support/process.h"
#include "trend/read_trend.h"

namespace tidemark::trend::serve {
namespace {

using testing::TempDir;

constexpr const char* kA1 = "IORSH_AI_1";
constexpr const char* kA2 = "IORSH_AI_2";
constexpr const char* kOp = "MEMSH_G_Operation";

Record header(double t) {
  HeaderRecord h;
  h.t = t;
  h.keys = {kA1, kA2, kOp};
  h.aggregated_keys = {kA1, kA2};
  return h;
}

Record range(double t_prev, double t, double min, double max, const std::string& k) {
  return testing::range_at(t, min, max, k, t_prev);
}

Record value(double t, int32_t v) {
  ValueRecord r;
  r.type_ = ValueType::ValueInteger;
  r.k = kOp;
  r.v = RecordNum::Int(v);
  r.reason = ValueReason::Change;
  r.t = t;
  return r;
}

/// A file from t0 to t1: ranges of two signals every 0.25 s, a value that
/// changes every 3.7 s, and, when `stall_at` is set, 10 s with no record.
std::vector<Record> file_records(double t0, double t1, bool footer = true, double stall_at = -1) {
  std::vector<Record> r{header(t0), value(t0, 0)};
  double prev = t0;
  int step = 0;
  double next_value = t0 + 3.7;
  for (double t = t0 + 0.25; t < t1; t += 0.25, ++step) {
    if (stall_at > 0 && t > stall_at && t < stall_at + 10) continue;
    const double prev_t = stall_at > 0 && prev < stall_at && t >= stall_at + 10 ? t - 0.25 : prev;
    const double x = std::sin(t / 17.0) * 50 + (step % 13);
    r.push_back(range(prev_t, t, x - 1 - step % 3, x + 1 + step % 5, kA1));
    r.push_back(range(prev_t, t, -x, -x + 0.5, kA2));
    prev = t;
    if (t >= next_value) {
      r.push_back(value(t, step % 7));
      next_value += 3.7;
    }
  }
  if (footer) r.push_back(testing::footer_at(t1));
  return r;
}

std::string name_at(int hhmmss) { return "signals.20261217" + std::to_string(hhmmss) + ".msgpack"; }

std::string json_of(const Trend& t) {
  std::string s;
  append_trend_json(s, t, PageInfo{});
  return s;
}

void expect_same_json(const Trend& got, const Trend& want, const std::string& what) {
  const std::string a = json_of(got), b = json_of(want);
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  EXPECT_TRUE(a == b) << what << ": differs from byte " << at << ": " << a.substr(at > 40 ? at - 40 : 0, 120)
                      << "\n  read_trend: " << b.substr(at > 40 ? at - 40 : 0, 120);
}

/// Checks `got` (drawn from summaries) against `want` (read_trend on the
/// same grid), cell by cell, but for the first and the last cell, where the
/// window's cut differs: read_trend draws a range that ends exactly at
/// `since` as a sample there, and leaves out one that ends after `until`.
void expect_same_cells(Trend got, Trend want, const std::string& what) {
  ASSERT_EQ(got.grid.origin, want.grid.origin) << what;
  ASSERT_EQ(got.grid.width, want.grid.width) << what;
  ASSERT_EQ(got.signals.size(), want.signals.size()) << what;
  for (size_t i = 0; i < got.signals.size(); ++i) {
    SignalSeries& g = got.signals[i];
    SignalSeries& w = want.signals[i];
    g.fit(got.grid, 0);
    w.fit(want.grid, 0);
    ASSERT_EQ(g.name(), w.name()) << what;
    EXPECT_EQ(g.kind(), w.kind()) << what << " " << g.name();
    const size_t n = std::max(g.buckets().size(), w.buckets().size());
    for (size_t c = 1; c + 1 < n; ++c) {
      const Bucket none;
      const Bucket& a = c < g.buckets().size() ? g.buckets()[c] : none;
      const Bucket& b = c < w.buckets().size() ? w.buckets()[c] : none;
      const std::string at = what + " " + g.name() + " cell " + std::to_string(c);
      ASSERT_EQ(a.covered, b.covered) << at;
      if (!a.covered) continue;
      EXPECT_EQ(a.min, b.min) << at;
      EXPECT_EQ(a.max, b.max) << at;
      EXPECT_EQ(a.records, b.records) << at;
      EXPECT_EQ(a.end_value, b.end_value) << at;
      EXPECT_NEAR(a.mean(), b.mean(), 1e-9 * (1 + std::fabs(b.mean()))) << at;
    }
  }
}

class HistorySourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A: 1000-1600 with a stall at 1300; the recorder off for 5 s; B: 1605-2400;
    // C follows B at once, 2400.05-3000.
    write(name_at(100000) + ".xz", file_records(1000, 1600, true, 1300));
    write(name_at(101000) + ".xz", file_records(1605, 2400));
    write(name_at(104000) + ".xz", file_records(2400.05, 3000));
  }
  void write(const std::string& name, const std::vector<Record>& records) {
    testing::write_history_file(dir_ / name, records);
    files_.push_back(dir_ / name);
  }
  std::unique_ptr<HistoryTrendSource> source(size_t cap = 64u << 20) {
    return std::make_unique<HistoryTrendSource>(std::nullopt, dir_.path(), std::vector<std::string>{}, cap);
  }
  Trend reference(double since, double until, size_t points) {
    TrendOptions o;
    o.since = since;
    o.until = until;
    o.points = points;
    return read_trend(files_, o, {}).trend;
  }

  TempDir dir_;
  std::vector<std::string> files_;
};

TEST_F(HistorySourceTest, WindowsMatchTheStaticPage) {
  const struct {
    const char* what;
    double since, until;
    size_t points;
    bool fine;  // finer than the finest level: the same answer as read_trend, byte for byte
  } cases[] = {
      {"inside one file, fine", 1100, 1150, 400, true},
      {"across a file boundary, fine", 2390, 2410, 100, true},
      {"across the gap, fine", 1590, 1620, 1000, true},
      {"across the stall, fine", 1290, 1320, 500, true},
      {"inside one file, coarse", 1700, 2300, 60, false},
      {"across the gap, coarse", 1500, 1700, 20, false},
      {"across a file boundary, coarse, unaligned", 2203.3, 2791.7, 60, false},
      {"whole history", 1000, 3000, 200, false},
      {"wider than the history", 0, 7200, 2, false},
      {"1 s cells", 1000, 3000, 2000, false},
  };
  auto src = source();
  for (const auto& c : cases) {
    const auto answer = src->trend(TrendQuery{c.since, c.until, {}, c.points}, nullptr);
    ASSERT_TRUE(answer) << c.what;
    if (c.fine) {
      expect_same_json(answer->trend, reference(c.since, c.until, c.points), c.what);
      continue;
    }
    const Trend& got = answer->trend;
    EXPECT_LE(std::ceil((c.until - got.grid.origin) / got.grid.width), static_cast<double>(c.points)) << c.what;
    EXPECT_LE(got.grid.origin, c.since) << c.what;
    const auto n = static_cast<size_t>(std::ceil((c.until - got.grid.origin) / got.grid.width));
    expect_same_cells(got, reference(got.grid.origin, got.grid.origin + n * got.grid.width, n), c.what);
    // The gap between A and B shows when the window holds it.
    const bool holds_gap = c.since < 1600 && c.until > 1605;
    bool gap = false;
    for (const Gap& g : got.gaps) gap = gap || (g.from == 1600 && g.to == 1605);
    EXPECT_EQ(gap, holds_gap) << c.what;
  }
  // Asked twice, the answer is the same (now from the cache).
  const auto again = src->trend(TrendQuery{1000, 3000, {}, 200}, nullptr);
  const auto first = source()->trend(TrendQuery{1000, 3000, {}, 200}, nullptr);
  EXPECT_EQ(json_of(again->trend), json_of(first->trend));
}

TEST_F(HistorySourceTest, AFineViewOfFinishedFilesIsKeptAndNeverStale) {
  auto src = source();
  const TrendQuery q{1100, 1150, {}, 400};
  const auto first = src->trend(q, nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ(src->fine_view_count(), 1u);
  const auto again = src->trend(q, nullptr);
  EXPECT_EQ(json_of(again->trend), json_of(first->trend));
  EXPECT_EQ(again->files, first->files);
  EXPECT_EQ(src->fine_view_count(), 1u);
  // The newest record: the end of the last finished file, once its summary is made (as the catalogue makes it).
  EXPECT_EQ(src->signals().last, 3000);
  EXPECT_EQ(src->trend(q, nullptr)->newest, 3000);
  // A coarse view is drawn from summaries, not kept here.
  ASSERT_TRUE(src->trend(TrendQuery{1000, 3000, {}, 200}, nullptr));
  EXPECT_EQ(src->fine_view_count(), 1u);
  // The file written anew (another inode and size): the new records, not the kept ones.
  std::vector<Record> other = file_records(1000, 1600, true, 1300);
  for (Record& r : other) {
    if (auto* v = std::get_if<RangeRecord>(&r); v && !v->max.is_int())
      v->max = RecordNum::Float(v->max.as_float() + 1000);
  }
  const std::string replacement = dir_ / "replacement";
  testing::write_history_file(replacement, other);
  std::filesystem::rename(replacement, files_[0]);
  const auto changed = src->trend(q, nullptr);
  EXPECT_EQ(json_of(changed->trend), json_of(reference(q.since, q.until, q.points)));
  EXPECT_NE(json_of(changed->trend), json_of(first->trend));
}

TEST_F(HistorySourceTest, KeysNarrowTheAnswerAndTheCatalogue) {
  HistoryTrendSource src(std::nullopt, dir_.path(), {"IORSH_*"}, 64u << 20);
  const Catalogue cat = src.signals();
  ASSERT_EQ(cat.signals.size(), 2u);
  EXPECT_EQ(cat.signals[0].name, kA1);
  EXPECT_EQ(cat.signals[0].kind, SignalSeries::Kind::Range);
  EXPECT_EQ(cat.signals[0].first, 1000);
  EXPECT_EQ(cat.signals[0].last, 3000);
  EXPECT_EQ(cat.first, 1000);
  EXPECT_EQ(cat.last, 3000);
  for (size_t points : {50u, 5000u}) {
    const auto a = src.trend(TrendQuery{1000, 3000, {"*_2", "IORSH_AI_2"}, points}, nullptr);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->unserved_key);
    ASSERT_EQ(a->trend.signals.size(), 1u) << points;
    EXPECT_EQ(a->trend.signals[0].name(), kA2);
  }
  // A pattern that matches no served signal (kOp is in the files, but not
  // served; "*_3" matches nothing) draws nothing: the answer names it.
  const struct {
    std::vector<std::string> keys;
    std::optional<std::string> unserved;
  } cases[] = {
      {{"*_2", kOp}, kOp},
      {{"*_3", "*_2"}, "*_3"},
      {{"IORSH_AI_?"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto a = src.trend(TrendQuery{1000, 3000, c.keys, 50}, nullptr);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->unserved_key, c.unserved) << c.keys[0];
    EXPECT_EQ(a->trend.signals.empty(), c.unserved.has_value()) << c.keys[0];
  }
}

TEST_F(HistorySourceTest, TheCacheEvictsUnderItsCapAndStaysRight) {
  auto big = source();
  std::vector<std::string> want;
  const double windows[][2] = {{1000, 1600}, {1605, 2400}, {2400, 3000}, {1000, 3000}, {1000, 1600}};
  for (const auto& w : windows) want.push_back(json_of(big->trend(TrendQuery{w[0], w[1], {}, 100}, nullptr)->trend));
  ASSERT_EQ(big->summary_count(), 3u);
  const size_t one = big->summary_bytes() / 3;
  auto small = source(one + one / 2);  // room for one summary
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(json_of(small->trend(TrendQuery{windows[i][0], windows[i][1], {}, 100}, nullptr)->trend), want[i]) << i;
    EXPECT_LE(small->summary_bytes(), one + one / 2);
    EXPECT_LE(small->summary_count(), 1u);
  }
}

// A view takes its finished files' summaries a few per core at a time and
// merges them in order: on one core, a view of 11 files crosses three such
// batches (and the gap between two of them), and answers as read_trend does
// and as the same source on every core does.
TEST_F(HistorySourceTest, AViewOfManyFilesIsMergedAFewFilesAtATime) {
  for (int i = 0; i < 8; ++i) {
    const double t0 = 3000.1 + 100 * i + (i >= 5 ? 5 : 0);  // the recorder off for 5 s before the sixth
    write(name_at(110000 + 1000 * i) + ".xz", file_records(t0, t0 + 100));
  }
  const struct {
    double since, until;
    size_t points;
  } views[] = {{1000, 3805.1, 100}, {2203.3, 3791.7, 60}, {1500, 3600, 1000}};
  std::vector<std::string> all_cores;
  for (const auto& w : views) {
    all_cores.push_back(json_of(source()->trend(TrendQuery{w.since, w.until, {}, w.points}, nullptr)->trend));
  }
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    auto src = source();
    for (size_t i = 0; i < std::size(views); ++i) {
      const auto answer = src->trend(TrendQuery{views[i].since, views[i].until, {}, views[i].points}, nullptr);
      ASSERT_TRUE(answer);
      EXPECT_EQ(json_of(answer->trend), all_cores[i]) << i;
      const Trend& got = answer->trend;
      const auto n = static_cast<size_t>(std::ceil((views[i].until - got.grid.origin) / got.grid.width));
      expect_same_cells(got, reference(got.grid.origin, got.grid.origin + n * got.grid.width, n), std::to_string(i));
      bool gap = false;
      for (const Gap& g : got.gaps) gap = gap || (g.from == 3500.1 && g.to == 3505.1);
      EXPECT_EQ(gap, views[i].until > 3505.1) << i;
    }
  }).join();
}

TEST_F(HistorySourceTest, WarmingBuildsTheSummariesAheadAndStopsWithTheSource) {
  auto src = source();
  src->start_warming();
  for (int i = 0; i < 600 && src->summary_count() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(src->summary_count(), 3u);
  auto busy = source();
  busy->start_warming();  // gone at once, while it works
}

TEST_F(HistorySourceTest, CancelledGivesNothing) {
  auto src = source();
  const Cancelled yes = [] { return true; };
  EXPECT_FALSE(src->trend(TrendQuery{1000, 3000, {}, 100}, yes));   // summaries
  EXPECT_FALSE(src->trend(TrendQuery{1000, 3000, {}, 9000}, yes));  // records
  EXPECT_EQ(src->summary_count(), 0u);
  EXPECT_TRUE(src->trend(TrendQuery{1000, 3000, {}, 100}, [] { return false; }));
}

TEST_F(HistorySourceTest, ADamagedOrVanishedFileIsAGap) {
  // B cut in the middle of its xz stream: what can be read of it is shown.
  const std::string b = files_[1];
  std::filesystem::resize_file(b, std::filesystem::file_size(b) / 2);
  auto src = source();
  for (size_t points : {100u, 5000u}) {
    const auto a = src->trend(TrendQuery{1000, 3000, {}, points}, nullptr);
    ASSERT_TRUE(a) << points;
    EXPECT_GT(a->trend.records, 0u);
    bool gap = false;
    for (const Gap& g : a->trend.gaps) gap = gap || (g.from < 2400 && g.to >= 2400.05 && g.from > 1605);
    if (points == 100) {
      EXPECT_TRUE(gap) << "a gap from where B breaks off to C";
    }
  }
  // Gone between two calls: the rest is still drawn.
  std::filesystem::remove(files_[0]);
  const auto a = src->trend(TrendQuery{1000, 3000, {}, 100}, nullptr);
  ASSERT_TRUE(a);
  EXPECT_GT(a->trend.records, 0u);
  EXPECT_GE(*a->trend.first_t, 1605);
}

/// The work file of a file being written, grown and finished by hand.
class LiveTest : public HistorySourceTest {
 protected:
  void SetUp() override {
    write(name_at(100000) + ".xz", file_records(1000, 1600));
    records_ = file_records(1600.5, 2400);
    bytes_ = testing::msgpack_bytes(records_);
    work_ = dir_ / (name_at(101000) + "_");
  }
  /// Leaves the first `n` records in the work file, and half of the next.
  void grow_to(size_t n) {
    std::string part = testing::msgpack_bytes({records_.begin(), records_.begin() + n});
    if (n < records_.size()) {
      const std::string next = testing::msgpack_bytes({records_[n]});
      part += next.substr(0, next.size() / 2);
    }
    std::ofstream(work_, std::ios::binary | std::ios::trunc) << part;
  }
  uint64_t reference_records(double since, double until) {
    TrendOptions o;
    o.since = since;
    o.until = until;
    std::vector<std::string> files = files_;
    if (std::filesystem::exists(work_)) files.push_back(work_);
    return read_trend(files, o, {}).trend.records;
  }

  std::vector<Record> records_;
  std::string bytes_;
  std::string work_;
};

// Also with a cap that keeps only a minute or two of the recent records:
// the views they no longer cover read the files.
TEST_F(LiveTest, AGrowingWorkFileIsReadAsItGrows) {
  for (const size_t cap : {size_t{64} << 20, size_t{400} << 10}) {
    SCOPED_TRACE("cap " + std::to_string(cap));
    auto src = source(cap);
    for (size_t n : {size_t{3}, records_.size() / 3, records_.size() / 2, records_.size() - 1}) {
      grow_to(n);
      const double end = get_t(records_[n - 1]);
      // The follow view (from the finest level of the work file), a view of
      // its last records (read from memory), one that ends before them (the
      // quiet signal's spans from memory, cut at its end), and the whole history.
      struct View {
        double since, until;
        size_t points;
      };
      for (const auto& [since, until, points] : {View{end - 600, end + 1, 1500}, View{end - 100, end + 1, 1500},
                                                 View{end - 500, end - 200, 600}, View{1000, end + 1, 100}}) {
        const size_t kept = src->fine_view_count();
        const auto a = src->trend(TrendQuery{since, until, {}, points}, nullptr);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->newest, end) << "the work file's last record";
        if (until > get_t(records_.front())) {
          EXPECT_EQ(src->fine_view_count(), kept) << "a view of the work file changes: never kept";
        }
        std::vector<std::string> files = files_;
        files.push_back(work_);
        TrendOptions o;
        o.since = since;
        o.until = until;
        o.points = points;
        if (since == 1000) {
          EXPECT_EQ(a->trend.records, reference_records(since, until)) << n;
        } else if (since == end - 100) {  // finer than any level: from the records
          expect_same_json(a->trend, read_trend(files, o, {}).trend, "last records");
        } else {
          const Trend& got = a->trend;
          const auto cells = static_cast<size_t>(std::ceil((until - got.grid.origin) / got.grid.width));
          EXPECT_LE(cells, points);
          o.since = got.grid.origin;
          o.until = got.grid.origin + cells * got.grid.width;
          o.points = cells;
          expect_same_cells(got, read_trend(files, o, {}).trend, "from " + std::to_string(since - end));
        }
      }
      const Catalogue cat = src->signals();
      EXPECT_EQ(cat.last, get_t(records_[n - 1])) << n;
    }
  }
}

// Started a few minutes after a rotation, the server reads the finished
// file before the work file once (on its warming thread: the first views
// read that file as any other meanwhile), so that the follow view across
// the rotation is drawn from memory (on the finest level's grid, not by
// reading the files at each refresh), as after a rotation it saw: a quiet
// signal keeps its spans there.
TEST_F(LiveTest, AServerStartedAfterARotationFollowsAcrossItFromMemory) {
  grow_to(records_.size() / 4);
  const double end = get_t(records_[records_.size() / 4 - 1]);
  ASSERT_LT(end - 1600, 600) << "the follow view reaches into the finished file";
  auto src = source();
  const TrendQuery follow{end - 600, end + 1, {}, 1500};
  const auto before = src->trend(follow, nullptr);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->trend.records, reference_records(follow.since, follow.until)) << "before the seed";
  src->start_warming();
  for (int i = 0; i < 1000 && src->trend(follow, nullptr)->trend.grid.width != 0.5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int refresh = 0; refresh < 2; ++refresh) {
    const auto a = src->trend(follow, nullptr);
    ASSERT_TRUE(a);
    const Trend& got = a->trend;
    EXPECT_EQ(got.grid.width, 0.5);
    const auto quiet =
        std::find_if(got.signals.begin(), got.signals.end(), [](const auto& s) { return s.name() == kOp; });
    ASSERT_NE(quiet, got.signals.end());
    EXPECT_FALSE(quiet->reduced());
    const auto cells = static_cast<size_t>(std::ceil((end + 1 - got.grid.origin) / got.grid.width));
    TrendOptions o;
    o.since = got.grid.origin;
    o.until = got.grid.origin + cells * got.grid.width;
    o.points = cells;
    std::vector<std::string> files = files_;
    files.push_back(work_);
    expect_same_cells(got, read_trend(files, o, {}).trend, "across the rotation");
  }
}

TEST(LiveFollowerSeed, IsReadWholeOrStoppedWhenAsked) {
  TempDir dir;
  const std::string path = dir / "signals.19700101001640.msgpack.xz";
  testing::write_history_file(path, testing::mixed_records(20000));
  for (const int stop_after : {-1, 0, 2}) {
    LiveFollower::Seed seed{ListedFile{path, {}, reader::Encoding::kXz, false, nullptr}, dir / "w", 900, {}, 0, {}};
    int asked = 0;
    const bool read = LiveFollower::read_seed(seed, 1e9, [&] { return stop_after >= 0 && asked++ >= stop_after; });
    EXPECT_EQ(read, stop_after < 0) << stop_after;
    EXPECT_EQ(seed.full != nullptr, stop_after < 0) << stop_after;
    if (stop_after >= 0) {
      EXPECT_EQ(asked, stop_after + 1) << "stops at the first ask that says so";
    }
  }
}

TEST_F(LiveTest, AWorkFileLargerThanOneReadIsReadToItsEndAtOnce) {
  records_ = file_records(1600.5, 31600.5, false);
  ASSERT_GT(testing::msgpack_bytes(records_).size(), size_t{9} << 20) << "more than one read of the work file";
  grow_to(records_.size());
  auto src = source();
  EXPECT_EQ(src->signals().last, get_t(records_.back()));
  const auto a = src->trend(TrendQuery{31000, 31601, {}, 2000}, nullptr);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->trend.records, reference_records(31000, 31601));
}

TEST_F(LiveTest, AFinishedWorkFileTurnsIntoItsFinishedFile) {
  auto src = source();
  const double end = 3000;
  grow_to(records_.size() / 2);
  ASSERT_TRUE(src->trend(TrendQuery{1000, end, {}, 100}, nullptr));
  for (const bool read_to_footer : {true, false}) {
    SCOPED_TRACE(read_to_footer);
    // The recorder writes the rest and the footer, then the finished file; the
    // work file goes and the next one starts.
    grow_to(records_.size());
    if (read_to_footer) {
      ASSERT_TRUE(src->trend(TrendQuery{1000, end, {}, 100}, nullptr));
    }
    const std::string finished = work_.substr(0, work_.size() - 1) + ".xz";
    testing::write_history_file(finished, records_);
    std::filesystem::remove(work_);
    files_.push_back(finished);
    records_ = file_records(2400.5, 2700);
    work_ = dir_ / (name_at(read_to_footer ? 104000 : 110000) + "_");
    grow_to(records_.size() / 2);
    for (size_t points : {100u, 3000u, 20000u}) {
      const auto a = src->trend(TrendQuery{1000, end, {}, points}, nullptr);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->trend.records, reference_records(1000, end)) << points;
    }
    // The follow view across the rotation: every record once.
    const double last = get_t(records_[records_.size() / 2 - 1]);
    const auto follow = src->trend(TrendQuery{last - 600, last + 1, {}, 1500}, nullptr);
    ASSERT_TRUE(follow);
    EXPECT_EQ(follow->trend.records, reference_records(last - 600, last + 1));
    grow_to(records_.size());
    const std::string f2 = work_.substr(0, work_.size() - 1) + ".xz";
    testing::write_history_file(f2, records_);
    std::filesystem::remove(work_);
    files_.push_back(f2);
    records_ = file_records(read_to_footer ? 2800 : 3100, read_to_footer ? 2900 : 3200);
    work_ = dir_ / (name_at(read_to_footer ? 105000 : 111000) + "_");
    grow_to(3);
  }
}

// The recorder finishes the work file between the choice of a view's files
// and their reading: the view goes on in the finished file, every record once.
TEST_F(LiveTest, ARotationDuringAViewLosesNoRecord) {
  grow_to(records_.size());
  auto src = source();
  const std::string finished = work_.substr(0, work_.size() - 1) + ".xz";
  src->before_reading_files([&] {
    if (!std::filesystem::exists(work_)) return;
    testing::write_history_file(finished, records_);
    std::filesystem::remove(work_);
  });
  // From the start of the history into the work file, finer than any
  // summary and wider than the recent records: read from the files.
  const auto a = src->trend(TrendQuery{1000, 1700, {}, 3000}, nullptr);
  ASSERT_TRUE(a);
  EXPECT_FALSE(std::filesystem::exists(work_));
  TrendOptions o;
  o.since = 1000;
  o.until = 1700;
  o.points = 3000;
  expect_same_json(a->trend, read_trend({files_[0], finished}, o, {}).trend, "rotated while read");
}

// File names are local time: after a daylight-saving fall-back a later file
// gets an earlier name. The server orders files by their first records, and
// the work file is the one being written whatever the names around it.
TEST(HistorySourceOrder, FilesAreTakenInTimeOrderWhateverTheirNames) {
  TempDir dir;
  const auto a = file_records(1000, 1600);
  const auto b = file_records(1600.5, 2400);
  const auto live = file_records(2400.5, 3000, false);
  testing::write_history_file(dir / "signals.20261025024000.msgpack.xz", a);  // 00:40Z
  testing::write_history_file(dir / "signals.20261025021000.msgpack.xz", b);  // 01:10Z
  std::ofstream(dir / "signals.20261025023000.msgpack_", std::ios::binary)
      << testing::msgpack_bytes(live);  // 01:30Z, being written
  const std::vector<std::string> in_order = {dir / "signals.20261025024000.msgpack.xz",
                                             dir / "signals.20261025021000.msgpack.xz",
                                             dir / "signals.20261025023000.msgpack_"};
  HistoryTrendSource src(std::nullopt, dir.path(), {}, 64u << 20);
  const struct {
    double since, until;
    size_t points;
  } views[] = {{1590, 1620, 1000}, {2390, 2420, 1000}, {1000, 3000, 100}, {2700, 3001, 1500}};
  for (const auto& v : views) {
    const auto answer = src.trend(TrendQuery{v.since, v.until, {}, v.points}, nullptr);
    ASSERT_TRUE(answer) << v.since;
    TrendOptions o;
    o.since = v.since;
    o.until = v.until;
    o.points = v.points;
    EXPECT_EQ(answer->trend.records, read_trend(in_order, o, {}).trend.records) << v.since;
    EXPECT_TRUE(answer->trend.gaps.empty()) << v.since;
  }
  const Catalogue cat = src.signals();
  EXPECT_EQ(cat.first, 1000);
  EXPECT_EQ(cat.last, get_t(live.back()));
}

// A value in the work file that fits no record kind (a key of bytes ff fe)
// is passed over: the file is followed on, and nothing is taken for a footer.
TEST_F(LiveTest, AValueThatIsNoRecordDoesNotEndTheFollowing) {
  const size_t half = records_.size() / 2;
  std::string bad = testing::msgpack_bytes({value(get_t(records_[half - 1]), 5)});
  bad.replace(bad.find(kOp), 2, "\xff\xfe");
  auto src = source();
  const auto write_upto = [&](size_t n) {
    std::ofstream(work_, std::ios::binary | std::ios::trunc)
        << testing::msgpack_bytes({records_.begin(), records_.begin() + half}) << bad
        << testing::msgpack_bytes({records_.begin() + half, records_.begin() + n});
  };
  write_upto(half + 10);
  EXPECT_EQ(src->signals().last, get_t(records_[half + 9]));
  write_upto(records_.size() - 1);
  EXPECT_EQ(src->signals().last, get_t(records_[records_.size() - 2]));
  const auto a = src->trend(TrendQuery{1000, 2400, {}, 100}, nullptr);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->trend.records, reference_records(1000, 2400));
}

TEST_F(LiveTest, ManyRequestsAtOnce) {
  auto src = source();
  src->start_warming();
  grow_to(10);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (size_t n = 10; n < records_.size() && !stop; n += 97) grow_to(n);
  });
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      for (int j = 0; j < 15; ++j) {
        const double since = i % 2 ? 1000 : 1700 + j * 20;
        const auto a = src->trend(TrendQuery{since, since + (i % 2 ? 2000 : 300), {}, i % 2 ? 100u : 1500u}, nullptr);
        EXPECT_TRUE(a);
        src->signals();
      }
    });
  }
  for (auto& t : readers) t.join();
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace tidemark::trend::serve
