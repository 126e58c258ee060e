/*
 * Feeds small made-up histories to a StallWatch with the default gap of one second and compares
 * the reported stalls with the expected pairs. The helpers build a history from tiled ranges and
 * single records, and stalls_of gathers whatever feed returns, in order.
 */
#include "reader/stall_watch.h"

#include <gtest/gtest.h>

#include "support/history.h"

namespace tidemark::reader {
namespace {

using testing::footer_at;
using testing::header_at;
using testing::range_at;
using testing::value_at;

/// Ranges of signals A and B that tile [from, to) in steps of half a second.
std::vector<Record> tiled(double from, double to) {
  std::vector<Record> out;
  // Half-second steps from a whole number are exact in a double, so tiled(0, 10) ends exactly at
  // 10.
  for (double t = from; t + 0.5 <= to; t += 0.5) {
    out.push_back(range_at(t + 0.5, 1, 2, "A", t));
    out.push_back(range_at(t + 0.5, 1, 2, "B", t));
  }
  return out;
}

// Each call starts a new watch, so one case cannot affect the next.
std::vector<Stall> stalls_of(const std::vector<Record>& records) {
  StallWatch watch;
  std::vector<Stall> out;
  for (const Record& r : records) {
    if (const auto s = watch.feed(r)) out.push_back(*s);
  }
  return out;
}

std::vector<Record> join(std::initializer_list<std::vector<Record>> parts) {
  std::vector<Record> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// In the second case A's range from 15 opens the stretch 10 to 15, which then waits for B; B's
// range starts at 9.5, before 10, and drops it.
TEST(StallWatch, AStretchWithoutRecordsIsAStallOnceEveryRangeSignalStartsAfterIt) {
  const Record header = header_at(0, {"A", "B", "V"});
  const struct {
    const char* name;
    std::vector<Record> records;
    std::vector<std::pair<double, double>> stalls;
  } cases[] = {
      {"a stall of 5 s", join({{header}, tiled(0, 10), {value_at(15.1, 1, "V")}, tiled(15, 16)}), {{10, 15}}},
      {"B's range spans the stretch",
       join({{header}, tiled(0, 10), {range_at(15.5, 1, 2, "A", 15), range_at(15.6, 1, 9, "B", 9.5)}}),
       {}},
      {"shorter than a second", join({{header}, tiled(0, 10), tiled(10.8, 12)}), {}},
      {"value signals only", {header, value_at(1, 1, "V"), value_at(9, 2, "V"), value_at(9.5, 3, "V")}, {}},
      {"the file ends before B starts again",
       join({{header},
             tiled(0, 10),
             {range_at(15.5, 1, 2, "A", 15), footer_at(15.5)},
             {header_at(16, {"A", "B"})},
             tiled(16, 17)}),
       {}},
  };
  for (const auto& c : cases) {
    // Stall has no equality operator, so the stalls are compared as pairs.
    std::vector<std::pair<double, double>> got;
    for (const Stall& s : stalls_of(c.records)) got.emplace_back(s.from, s.to);
    EXPECT_EQ(got, c.stalls) << c.name;
  }
}

}  // namespace
}  // namespace tidemark::reader
