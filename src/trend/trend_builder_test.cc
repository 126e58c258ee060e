// The reduction against a brute-force computation over the same records:
// history files are written, read back through the reader's window and
// reduced; every bucket is then recomputed from scratch from the records.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>

#include "support/history.h"
#include "support/process.h"
#include "support/trend_reference.h"
#include "trend/read_trend.h"

namespace tidemark::trend {
namespace {

using testing::footer_at;
using testing::header_at;
using testing::range_at;
using testing::RefBucket;
using testing::reference_buckets;
using testing::reference_spans;
using testing::value_at;

constexpr double kT0 = 1714557600.0;  // 2024-05-01T10:00:00 UTC

/// A range over [t_prev, t], in seconds after kT0.
Record range_span(double t_prev, double t, double min, double max, double avg, const std::string& k = "IORSH_AI_1") {
  Record r = range_at(kT0 + t, min, max, k);
  auto& g = std::get<RangeRecord>(r);
  g.avg = avg;
  g.t_prev = kT0 + t_prev;
  return r;
}

struct Case {
  const char* name;
  std::vector<std::vector<Record>> files;
  std::optional<double> since;
  std::optional<double> until;
  size_t points;
  // Extra expectations on one signal's buckets, by cell: {min, mean, max}.
  std::string signal;
  std::map<size_t, std::array<double, 3>> expect;
  std::vector<size_t> empty;                           // cells that must hold nothing (a gap)
  std::vector<std::pair<double, double>> stalls = {};  // gaps inside files, in seconds after kT0
};

std::vector<Record> values(const std::string& k, const std::vector<std::pair<double, int>>& tv) {
  std::vector<Record> out;
  for (const auto& [t, v] : tv) out.push_back(value_at(kT0 + t, v, k));
  return out;
}

std::vector<Record> file(double start, std::vector<Record> body, std::optional<double> end) {
  std::vector<Record> out = {header_at(kT0 + start)};
  out.insert(out.end(), body.begin(), body.end());
  if (end) out.push_back(footer_at(kT0 + *end));
  return out;
}

std::vector<Case> cases() {
  std::vector<Case> c;
  // Value 0 for 9 s then 10 for 1 s in each 10 s cell: the mean is 1.
  c.push_back({"time_weighted_mean",
               {file(0, values("V", {{0, 0}, {9, 10}, {10, 0}, {19, 10}, {20, 0}, {29, 10}, {30, 0}, {39, 10}}), 40)},
               kT0,
               kT0 + 40,
               4,
               "V",
               {{0, {0, 1, 10}}, {1, {0, 1, 10}}, {3, {0, 1, 10}}},
               {}});
  // A 10 ms pulse in a long constant stretch keeps its extreme.
  c.push_back({"pulse",
               {file(0, values("V", {{0, 5}, {1, 5}, {2, 5}, {3, 5}, {50, 100}, {50.0078125, 5}, {80, 5}}), 100)},
               kT0,
               kT0 + 100,
               4,
               "V",
               {{2, {5, 5 + 95 * 0.0078125 / 25, 100}}, {1, {5, 5, 5}}},
               {}});
  // One range over four cells puts its min and max into each, its mean weighted by time.
  c.push_back({"range_over_cells",
               {file(0,
                     {range_span(0, 5, 1, 2, 1.5), range_span(5, 35, -5, 7, 2), range_span(35, 36, 0, 0, 0),
                      range_span(36, 38, 0, 0, 0), range_span(38, 39.5, 0, 0, 0)},
                     40)},
               kT0,
               kT0 + 40,
               4,
               "IORSH_AI_1",
               {{0, {-5, 1.5 * 0.5 + 2 * 0.5, 7}}, {1, {-5, 2, 7}}, {2, {-5, 2, 7}}, {3, {-5, 10 / 9.5, 7}}},
               {}});
  // Two files with the recorder stopped between them: the cells between hold nothing.
  c.push_back(
      {"gap_between_files",
       {file(0, values("V", {{0, 1}, {10, 2}, {20, 3}}), 30), file(60, values("V", {{60, 4}, {70, 5}, {80, 6}}), 80)},
       kT0,
       kT0 + 80,
       4,
       "V",
       {{0, {1, 1.5, 2}}, {1, {3, 3, 3}}, {3, {4, 4.5, 5}}},
       {2}});
  // A stalled recorder: every range ends at 20 and the next ones start at 50,
  // nothing recorded between; V's value holds up to the stall and again after it.
  c.push_back({"stall_inside_a_file",
               {file(0,
                     {value_at(kT0, 1, "V"), range_span(0, 10, 0, 1, 0.5), range_span(10, 20, 0, 1, 0.5),
                      value_at(kT0 + 50, 2, "V"), range_span(50, 60, 2, 3, 2.5), value_at(kT0 + 70, 3, "V"),
                      range_span(60, 79, 2, 3, 2.5)},
                     80)},
               kT0,
               kT0 + 80,
               8,
               "",
               {},
               {},
               {{20, 50}}});
  // Only W changes after the stall; the value V, last recorded before it, goes on after it.
  c.push_back({"stall_value_goes_on",
               {file(0,
                     {value_at(kT0, 1, "V"), value_at(kT0, 5, "W"), range_span(0, 20, 0, 1, 0.5),
                      value_at(kT0 + 45, 6, "W"), range_span(40, 79, 2, 3, 2.5)},
                     80)},
               kT0,
               kT0 + 80,
               8,
               "",
               {},
               {},
               {{20, 40}}});
  // A range that reaches over the quiet stretch: the recorder sampled it, no gap.
  c.push_back({"quiet_but_covered",
               {file(0,
                     {value_at(kT0, 1, "V"), range_span(0, 10, 0, 1, 0.5), value_at(kT0 + 15, 2, "V"),
                      range_span(10, 30, 0, 1, 0.5), range_span(30, 40, 0, 1, 0.5)},
                     40)},
               kT0,
               kT0 + 40,
               8,
               "",
               {},
               {},
               {}});
  // Two range signals, one of them over the stretch: no gap either.
  c.push_back({"one_range_covers",
               {file(0,
                     {range_span(0, 10, 0, 1, 0.5, "A"), range_span(0, 10, 0, 1, 0.5, "B"), value_at(kT0 + 30, 2, "V"),
                      range_span(30, 35, 0, 1, 0.5, "A"), range_span(10, 40, 0, 1, 0.5, "B")},
                     40)},
               kT0,
               kT0 + 40,
               8,
               "",
               {},
               {},
               {}});
  // Only values, rarely changing: no record for long stretches is no gap.
  c.push_back(
      {"values_only_no_gap", {file(0, values("V", {{0, 1}, {30, 2}, {70, 3}}), 80)}, kT0, kT0 + 80, 8, "", {}, {}, {}});
  // A file that ends without a footer ends at its last record.
  c.push_back({"file_without_footer",
               {file(0, values("V", {{0, 1}, {5, 2}, {10, 3}, {15, 4}, {20, 5}}), std::nullopt),
                file(40, values("V", {{40, 6}, {45, 7}}), 50)},
               kT0,
               kT0 + 50,
               5,
               "V",
               {{1, {3, 3.5, 4}}, {2, {5, 5, 5}}},
               {3}});
  // The window starts inside a range and after a value that still holds.
  c.push_back({"window_cuts_a_range",
               {file(0,
                     {value_at(kT0 + 1, 7, "V"), range_span(0, 10, 0, 1, 0.5), range_span(10, 30, 2, 3, 2.5),
                      range_span(30, 34, 4, 5, 4.5), range_span(34, 36, 6, 7, 6.5), value_at(kT0 + 38, 8, "V"),
                      range_span(36, 40, 8, 9, 8.5)},
                     40)},
               kT0 + 20,
               kT0 + 40,
               2,
               "IORSH_AI_1",
               {{0, {2, 2.5, 3}}, {1, {4, 31.0 / 6, 7}}},
               {}});
  // Values and ranges recorded before the window carry into it; many records keep them in buckets.
  {
    std::vector<Record> body = {value_at(kT0 + 1, 3, "V"), value_at(kT0 + 1, 2, "W"), range_span(0, 2, 1, 4, 2.5),
                                range_span(2, 3, 0, 9, 4, "IORSH_AI_2")};
    for (int i = 0; i < 40; ++i) body.push_back(value_at(kT0 + 20.5 + i * 0.25, i % 3, "W"));
    body.push_back(range_span(25, 30, 5, 6, 5.5));
    body.push_back(range_span(3, 35, 0, 1, 0.5, "IORSH_AI_2"));
    c.push_back({"carried_in", {file(0, body, 40)}, kT0 + 20, kT0 + 40, 4, "", {}, {}});
  }
  // Many records, no bounds: the grid grows as the stream goes on.
  {
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<Record> body;
    double t = 0, last = 0;
    for (int i = 0; i < 600; ++i) {
      t += 0.5 * u(gen);
      if (u(gen) < 0.5) {
        const double a = 100 * u(gen), b = a + 10 * u(gen);
        body.push_back(range_span(last, t, a, b, a + (b - a) * u(gen)));
        last = t;
      } else {
        body.push_back(value_at(kT0 + t, static_cast<int>(gen() % 50), "V"));
      }
    }
    c.push_back({"random_mix_unbounded", {file(0, body, t + 1)}, std::nullopt, std::nullopt, 16, "", {}, {}});
  }
  return c;
}

TEST(TrendReduction, MatchesBruteForce) {
  for (const Case& tc : cases()) {
    SCOPED_TRACE(tc.name);
    testing::TempDir dir;
    std::vector<std::string> paths;
    for (size_t i = 0; i < tc.files.size(); ++i) {
      paths.push_back(dir / ("f" + std::to_string(i) + ".msgpack.xz"));
      testing::write_history_file(paths.back(), tc.files[i]);
    }
    TrendOptions options;
    options.since = tc.since;
    options.until = tc.until;
    options.points = tc.points;
    const Trend trend = read_trend(paths, options, {}).trend;
    std::vector<std::pair<double, double>> stalls;
    for (const auto& [from, to] : tc.stalls) stalls.push_back({kT0 + from, kT0 + to});
    auto spans = reference_spans(tc.files, tc.since, tc.until);
    testing::cut_at_gaps(spans, stalls);
    if (tc.files.size() == 1) {  // gaps inside a file
      std::vector<std::pair<double, double>> gaps;
      for (const Gap& g : trend.gaps) gaps.push_back({g.from, g.to});
      EXPECT_EQ(gaps, stalls);
    }
    ASSERT_EQ(trend.signals.size(), spans.size());
    for (const auto& s : trend.signals) {
      SCOPED_TRACE(s.name());
      const auto& ref = spans.at(s.name());
      if (!s.reduced()) {  // few records: the spans themselves
        ASSERT_EQ(s.spans().size(), ref.size());
        for (size_t i = 0; i < ref.size(); ++i) {
          EXPECT_EQ(s.spans()[i].t0, ref[i].t0) << i;
          EXPECT_EQ(s.spans()[i].t1, ref[i].t1) << i;
          EXPECT_EQ(s.spans()[i].min, ref[i].min) << i;
          EXPECT_EQ(s.spans()[i].max, ref[i].max) << i;
        }
        EXPECT_NE(s.name(), tc.signal) << "the case's signal must be reduced";
        continue;
      }
      EXPECT_LE(s.buckets().size(), tc.points);
      const auto cells = reference_buckets(ref, trend.grid.origin, trend.grid.width);
      size_t covered = 0;
      for (size_t i = 0; i < s.buckets().size(); ++i) {
        const Bucket& b = s.buckets()[i];
        if (!b.covered) {
          EXPECT_EQ(cells.count(i), 0u) << "cell " << i;
          continue;
        }
        ++covered;
        ASSERT_EQ(cells.count(i), 1u) << "cell " << i;
        const RefBucket& r = cells.at(i);
        EXPECT_EQ(b.min, r.min) << "cell " << i;
        EXPECT_EQ(b.max, r.max) << "cell " << i;
        EXPECT_NEAR(b.mean(), r.mean, 1e-9 * std::max(1.0, std::fabs(r.mean))) << "cell " << i;
        if (s.kind() == SignalSeries::Kind::Value) {
          EXPECT_EQ(b.end_value, r.end) << "cell " << i;
        }
      }
      EXPECT_EQ(covered, cells.size());
      // Envelope: every sample lies within the bucket of its time.
      for (const auto& p : ref) {
        const Bucket& b = s.buckets().at(trend.grid.index(p.t0));
        EXPECT_LE(b.min, p.min);
        EXPECT_GE(b.max, p.max);
      }
      if (s.name() == tc.signal) {
        for (const auto& [cell, v] : tc.expect) {
          ASSERT_LT(cell, s.buckets().size());
          const Bucket& b = s.buckets()[cell];
          EXPECT_EQ(b.min, v[0]) << "cell " << cell;
          EXPECT_NEAR(b.mean(), v[1], 1e-9) << "cell " << cell;
          EXPECT_EQ(b.max, v[2]) << "cell " << cell;
        }
        for (const size_t cell : tc.empty) {
          EXPECT_TRUE(cell >= s.buckets().size() || !s.buckets()[cell].covered) << "cell " << cell;
        }
      }
    }
  }
}

// A signal with no record in the window still shows the value it holds
// there, from the window's start, marked with the time of its record.
TEST(TrendReduction, CarriesTheLastRecordBeforeTheWindow) {
  testing::TempDir dir;
  const std::string path = dir / "a.msgpack.xz";
  testing::write_history_file(
      path, file(0, {value_at(kT0 + 1, 4, "V"), range_span(0, 2, 1, 3, 2), value_at(kT0 + 12, 1, "X")}, 20));
  TrendOptions options;
  options.since = kT0 + 10;
  options.until = kT0 + 20;
  const Trend trend = read_trend({path}, options, {}).trend;
  ASSERT_EQ(trend.signals.size(), 3u);
  for (const auto& s : trend.signals) {
    SCOPED_TRACE(s.name());
    ASSERT_FALSE(s.reduced());
    ASSERT_EQ(s.spans().size(), 1u);
    const Span& p = s.spans()[0];
    EXPECT_EQ(p.t1, kT0 + 20);
    if (s.name() == "X") {
      EXPECT_EQ(p.t0, kT0 + 12);
      EXPECT_FALSE(s.carried_from());
      continue;
    }
    EXPECT_EQ(p.t0, kT0 + 10);
    EXPECT_EQ(s.records(), 0u);
    EXPECT_EQ(s.carried_from(), s.name() == "V" ? kT0 + 1 : kT0 + 2);
    EXPECT_EQ(p.max, s.name() == "V" ? 4 : 3);
  }
}

TEST(TrendReduction, FewRecordsStayAsTheyAre) {
  testing::TempDir dir;
  const std::string path = dir / "a.msgpack.xz";
  testing::write_history_file(path, file(0, values("V", {{0, 1}, {5, 2}}), 10));
  TrendOptions options;
  options.points = 10;
  const Trend trend = read_trend({path}, options, {}).trend;
  ASSERT_EQ(trend.signals.size(), 1u);
  const SignalSeries& s = trend.signals[0];
  EXPECT_FALSE(s.reduced());
  ASSERT_EQ(s.spans().size(), 2u);
  EXPECT_EQ(s.spans()[0].t0, kT0);
  EXPECT_EQ(s.spans()[0].t1, kT0 + 5);
  EXPECT_EQ(s.spans()[1].t1, kT0 + 10);
  EXPECT_EQ(s.spans()[1].max, 2);
}

// Memory and page size stay bounded by signals x points: many signals get
// fewer points each, and no signal holds more cells than that.
TEST(TrendReduction, ManySignalsShareTheBudget) {
  testing::TempDir dir;
  const std::string path = dir / "a.msgpack.xz";
  std::vector<Record> body;
  for (int i = 0; i < 200; ++i) {
    for (int s = 0; s < 40; ++s) body.push_back(value_at(kT0 + i + s * 0.001, i % 7, "S" + std::to_string(s)));
  }
  testing::write_history_file(path, file(0, body, 200));
  TrendOptions options;
  options.points = 100;
  options.page_budget = 1000;
  options.min_points = 10;
  const Trend trend = read_trend({path}, options, {}).trend;
  ASSERT_EQ(trend.signals.size(), 40u);
  EXPECT_EQ(trend.points, 25u);
  for (const auto& s : trend.signals) {
    EXPECT_TRUE(s.reduced());
    EXPECT_LE(s.buckets().size(), 25u);
    EXPECT_EQ(s.records(), 200u);
  }
}

TEST(TrendReduction, KeysNarrowTheSignals) {
  testing::TempDir dir;
  const std::string path = dir / "a.msgpack.xz";
  testing::write_history_file(path, file(0,
                                         {value_at(kT0 + 1, 1, "MEMSH_A"), value_at(kT0 + 2, 1, "IORSH_B"),
                                          range_span(0, 3, 1, 2, 1.5, "IORSH_AI_01")},
                                         4));
  const auto result = read_trend({path}, TrendOptions{}, {"IORSH_*", "NOPE_*"});
  ASSERT_EQ(result.trend.signals.size(), 2u);
  EXPECT_EQ(result.trend.signals[0].name(), "IORSH_AI_01");
  EXPECT_EQ(result.trend.signals[0].kind(), SignalSeries::Kind::Range);
  EXPECT_EQ(result.trend.signals[1].name(), "IORSH_B");
  EXPECT_EQ(result.unmatched_keys, std::vector<std::string>{"NOPE_*"});
}

// A builder of fixed cells cut at a time keeps, from the cell of that time
// on, exactly the cells the whole builder makes: ranges, a value that holds
// across the cut, a signal of one record, a stall waiting for its ranges
// and a second file.
TEST(TrendReduction, ATailKeepsTheCellsFromItsStartOn) {
  std::vector<Record> body = values("V", {{0.1, 3}, {17.6, 4}, {41.05, 9}});
  body.push_back(value_at(kT0 + 5, 7, "ONCE"));
  for (double t = 0.3; t < 60; t += 0.3) {
    if (t > 20 && t < 24) continue;  // a stall
    body.push_back(range_span(t - 0.3, t, std::sin(t) - 1, std::sin(t) + 1, std::sin(t)));
  }
  std::stable_sort(body.begin(), body.end(), [](const Record& a, const Record& b) { return get_t(a) < get_t(b); });
  std::vector<Record> stream = file(0, body, std::nullopt);
  for (const auto& r : file(61, values("V", {{61.5, 1}, {70, 2}}), std::nullopt)) stream.push_back(r);

  TrendOptions o;
  o.cell_width = 0.25;
  o.points = 1;
  o.min_points = 1;
  o.page_budget = std::numeric_limits<size_t>::max() / 4;
  // Cut while the stall still waits (22), after it and before a value changes (30), and past the end.
  for (const size_t upto : {stream.size() / 3, stream.size() * 2 / 3, stream.size()}) {
    TrendBuilder builder(o);
    for (size_t i = 0; i < upto; ++i) builder.add(stream[i]);
    for (const double cut : {-5.0, 0.0, 3.1, 17.6, 22.0, 30.0, 64.0, 200.0}) {
      const std::string what = std::to_string(upto) + " records, cut at " + std::to_string(cut);
      TrendBuilder whole_builder = builder;
      Trend whole = whole_builder.finish(std::nullopt);
      Trend part = builder.tail(kT0 + cut).finish(std::nullopt);
      const size_t first = static_cast<size_t>(std::round((part.grid.origin - whole.grid.origin) / 0.25));
      ASSERT_EQ(part.grid.origin, whole.grid.origin + first * 0.25) << what;
      EXPECT_EQ(part.last_t, whole.last_t) << what;
      ASSERT_EQ(part.gaps.size(), whole.gaps.size()) << what;
      std::map<std::string, SignalSeries*> by_name;
      for (auto& s : part.signals) by_name[s.name()] = &s;
      for (auto& w : whole.signals) {
        w.fit(whole.grid, 0);
        std::vector<Bucket> want(w.buckets().begin() + std::min(first, w.buckets().size()), w.buckets().end());
        std::vector<Bucket> got;
        if (by_name.count(w.name())) {
          by_name[w.name()]->fit(part.grid, 0);
          got = by_name[w.name()]->buckets();
        }
        ASSERT_EQ(got.size(), want.size()) << what << " " << w.name();
        for (size_t c = 0; c < got.size(); ++c) {
          const std::string at = what + " " + w.name() + " cell " + std::to_string(first + c);
          EXPECT_EQ(got[c].covered, want[c].covered) << at;
          EXPECT_EQ(got[c].records, want[c].records) << at;
          if (!want[c].covered) continue;
          EXPECT_EQ(got[c].min, want[c].min) << at;
          EXPECT_EQ(got[c].max, want[c].max) << at;
          EXPECT_EQ(got[c].wsum, want[c].wsum) << at;
          EXPECT_EQ(got[c].dur, want[c].dur) << at;
          EXPECT_EQ(got[c].end_value, want[c].end_value) << at;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tidemark::trend
