// Value signals reduced to buckets, against brute force: a bucket's step is
// the value the signal holds at the bucket's end (at its last moment when
// the signal ends inside it), its band the least and greatest value the
// signal held anywhere in it, so a pulse shorter than a bucket stays
// visible. The brute force samples the signal's step function densely and
// at every change; the reduction goes through SignalSeries, also on a grid
// that was made coarser after the data went in.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "trend/signal_series.h"

namespace tidemark::trend {
namespace {

struct Change {
  double t;
  double v;
};

struct Case {
  const char* name;
  std::vector<Change> changes;  // in time order
  double end;                   // where the signal's file ends
  double width;                 // of the grid the buckets are compared on
  int coarsened;                // times the grid doubled after the data went in
};

struct Expected {
  double min, step, max;
};

/// The value held at t (the last change at or before t), while t < end.
std::optional<double> held(const std::vector<Change>& changes, double end, double t) {
  std::optional<double> v;
  for (const Change& c : changes) {
    if (c.t <= t) v = c.v;
  }
  return t < end ? v : std::nullopt;
}

std::map<size_t, Expected> brute_force(const Case& tc) {
  std::map<size_t, Expected> out;
  for (size_t i = 0; tc.width * static_cast<double>(i) < tc.end; ++i) {
    const double a = tc.width * static_cast<double>(i), b = a + tc.width;
    std::vector<double> seen;
    for (int k = 0; k < 1000; ++k) {
      if (auto v = held(tc.changes, tc.end, a + tc.width * k / 1000)) seen.push_back(*v);
    }
    for (const Change& c : tc.changes) {
      if (c.t >= a && c.t < b) seen.push_back(c.v);
    }
    if (seen.empty()) continue;
    const double last = std::min(b, tc.end) - 1e-6;
    auto step = held(tc.changes, tc.end, last);
    if (!step) step = seen.back();
    out[i] = {*std::min_element(seen.begin(), seen.end()), *step, *std::max_element(seen.begin(), seen.end())};
  }
  return out;
}

SignalSeries reduce(const Case& tc) {
  BucketGrid grid;
  grid.width = tc.width / std::pow(2.0, tc.coarsened);
  SignalSeries s("V", SignalSeries::Kind::Value);
  for (size_t i = 0; i < tc.changes.size(); ++i) {
    const Change& c = tc.changes[i];
    const double t1 = i + 1 < tc.changes.size() ? tc.changes[i + 1].t : tc.end;
    s.add(Span{c.t, t1, c.v, c.v, c.v, c.t, 1}, grid, 0);  // a limit of 0: buckets at once
  }
  for (int k = 0; k < tc.coarsened; ++k) s.coarsen();
  return s;
}

std::vector<Change> random_changes(unsigned seed, int n, double step) {
  std::mt19937 gen(seed);
  std::vector<Change> out;
  double t = 0;
  for (int i = 0; i < n; ++i) {
    out.push_back({t, static_cast<double>(gen() % 7) - 3});
    t += step * static_cast<double>(1 + gen() % 5);
  }
  return out;
}

TEST(ValueBuckets, StepIsTheValueAtTheEndAndTheBandItsExtremes) {
  const std::vector<Case> cases = {
      {"constant", {{0, 5}}, 8, 1, 0},
      {"pulse_inside_a_bucket", {{0, 0}, {2.25, 1}, {2.375, 0}}, 8, 1, 0},
      {"change_on_a_boundary", {{0, 0}, {3, 1}}, 8, 1, 0},
      {"several_changes_in_one_bucket", {{0, 0}, {1.25, 5}, {1.5, -3}, {1.75, 2}}, 4, 1, 0},
      {"ends_inside_a_bucket", {{0, 0}, {2.5, 4}}, 3.5, 1, 0},
      {"two_records_at_one_time", {{0, 1}, {1.5, 9}, {1.5, 2}}, 3, 1, 0},
      {"boolean_pulses", {{0, 0}, {0.5, 1}, {0.625, 0}, {2, 1}, {2.125, 0}, {2.25, 1}}, 4, 1, 0},
      {"coarsened_grid", random_changes(7, 200, 0.125), 100, 2, 3},  // seed 7: the last change lies before 100
      {"coarsened_boolean", {{0, 0}, {1.125, 1}, {1.25, 0}, {4, 1}, {7.875, 0}}, 12, 4, 2},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const SignalSeries s = reduce(tc);
    ASSERT_TRUE(s.reduced());
    const auto want = brute_force(tc);
    size_t covered = 0;
    for (size_t i = 0; i < s.buckets().size(); ++i) {
      const Bucket& b = s.buckets()[i];
      if (!b.covered) {
        EXPECT_EQ(want.count(i), 0u) << "cell " << i;
        continue;
      }
      ++covered;
      ASSERT_EQ(want.count(i), 1u) << "cell " << i;
      EXPECT_EQ(b.min, want.at(i).min) << "cell " << i;
      EXPECT_EQ(b.end_value, want.at(i).step) << "cell " << i;
      EXPECT_EQ(b.max, want.at(i).max) << "cell " << i;
    }
    EXPECT_EQ(covered, want.size());
  }
}

}  // namespace
}  // namespace tidemark::trend
