#include "reader/intervals.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace tidemark::reader {
namespace {

TEST(Intervals, LengthsAreAWholeNumberAndAUnit) {
  const struct {
    const char* text;
    std::optional<double> seconds;
  } cases[] = {{"1s", 1},   {"10s", 10},  {"1m", 60}, {"15m", 900}, {"1h", 3600}, {"1d", 86400}, {"0s", {}},
               {"-1m", {}}, {"1.5h", {}}, {"m", {}},  {"1", {}},    {"1w", {}},   {"", {}},      {"1 m", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_interval(c.text), c.seconds) << c.text;
}

/// Runs `body` with the local zone set to `tz`, then restores it.
template <typename Body>
void in_zone(const char* tz, Body body) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", tz, 1);
  ::tzset();
  body();
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(Intervals, EdgesAreWholeMultiplesOnTheClockShown) {
  constexpr double kMidnight = 1792886400;  // 2026-10-25T00:00:00Z, the day Berlin falls back
  // UTC: from a quarter past to twenty past, in minutes: 00:15 … 00:20.
  EXPECT_EQ(interval_edges(kMidnight + 915.5, kMidnight + 1200, 60, false, 100),
            (std::vector<double>{kMidnight + 900, kMidnight + 960, kMidnight + 1020, kMidnight + 1080, kMidnight + 1140,
                                 kMidnight + 1200}));
  EXPECT_TRUE(interval_edges(kMidnight, kMidnight, 60, false, 100).empty());
  EXPECT_TRUE(interval_edges(kMidnight, kMidnight + 3600, 1, false, 100).empty()) << "more than the cap";

  in_zone("Europe/Berlin", [&] {
    // Local days: midnight to midnight, the day of the fall-back 25 hours long.
    const double day_start = kMidnight - 7200;  // 00:00 CEST
    const std::vector<double> days = interval_edges(day_start + 3600, day_start + 3 * 86400, 86400, true, 100);
    ASSERT_EQ(days.size(), 4u);
    EXPECT_EQ(days[0], day_start);
    EXPECT_EQ(days[1] - days[0], 25 * 3600.0);
    EXPECT_EQ(days[2] - days[1], 24 * 3600.0);
    // Hours across the fall-back: 02:00 comes twice, each an hour long.
    const std::vector<double> hours = interval_edges(kMidnight - 1800, kMidnight + 3 * 3600, 3600, true, 100);
    EXPECT_EQ(hours, (std::vector<double>{kMidnight - 3600, kMidnight, kMidnight + 3600, kMidnight + 7200,
                                          kMidnight + 10800}));
    // The spring-forward of 2026-03-29 (01:00Z): 02:00 local never comes.
    constexpr double kSpring = 1774746000;  // 2026-03-29T01:00:00Z = 03:00 CEST
    const std::vector<double> spring = interval_edges(kSpring - 1800, kSpring + 1800, 3600, true, 100);
    EXPECT_EQ(spring, (std::vector<double>{kSpring - 3600, kSpring, kSpring + 3600}));
  });
}

}  // namespace
}  // namespace tidemark::reader
