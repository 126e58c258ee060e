#include "reader/time_forms.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <optional>
#include <string>

namespace tidemark::reader {
namespace {

constexpr double kNow = 1777629600.25;  // 2026-05-01T10:00:00.25Z

/// Sets TZ for the life of one test and puts it back.
class ZoneForTest {
 public:
  explicit ZoneForTest(const char* zone) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneForTest() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

struct Case {
  const char* text;
  const char* utc;  // the same instant in a form read as UTC; nullptr: refused
};

void expect_cases(const Case* begin, const Case* end, const TimeForms& forms) {
  for (const Case* c = begin; c != end; ++c) {
    const ParsedDate got = parse_time(c->text, forms);
    if (!c->utc) {
      EXPECT_FALSE(got.time.has_value()) << c->text;
      EXPECT_FALSE(got.error.empty()) << c->text;
      continue;
    }
    const ParsedDate want = parse_time(c->utc, TimeForms{kNow, false});
    ASSERT_TRUE(want.time) << c->utc;
    ASSERT_TRUE(got.time) << c->text << ": " << got.error;
    EXPECT_EQ(*got.time, *want.time) << c->text;
  }
}

TEST(ParseTime, NowRelativeAndZonedFormsAgainstTheirUtcEquivalents) {
  const ZoneForTest zone("Europe/Berlin");  // UTC forms must not care
  const Case cases[] = {
      {"2026-05-01 10:00", "2026-05-01 10:00"},  // the old forms keep their meaning
      {"2026-05-01", "2026-05-01T00:00"},
      {"2026-05-01T10:00:30Z", "2026-05-01T10:00:30"},
      {"2026-05-01 11:00+01:00", "2026-05-01 10:00"},
      {"2026-05-01T11:00:00+0100", "2026-05-01 10:00"},
      {"2026-05-01T05:00-05:00", "2026-05-01 10:00"},
      {"2026-05-01T05:00-0500", "2026-05-01 10:00"},
      {"2026-05-01T00:30+05:30", "2026-04-30 19:00"},
      {"2026-05-01Z", "2026-05-01"},
      {"2026-05-01 10:00+24:00", nullptr},  // no such offset
      {"2026-05-01 10:00+1", nullptr},
      {"2026-05-01 10:00 Z", nullptr},
      {"2026-05-01 10:00UTC", nullptr},
      {"-2x", nullptr},
      {"-m", nullptr},
      {"+2h", nullptr},
      {"-1.5h", nullptr},
      {"Now", nullptr},
  };
  expect_cases(std::begin(cases), std::end(cases), TimeForms{kNow, false});

  const struct {
    const char* text;
    double back;
  } relative[] = {{"now", 0}, {"-90s", 90}, {"-10m", 600}, {"-2h", 7200}, {"-1d", 86400}, {"-0s", 0}};
  for (const auto& r : relative) {
    const ParsedDate got = parse_time(r.text, TimeForms{kNow, false});
    ASSERT_TRUE(got.time) << r.text << ": " << got.error;
    EXPECT_EQ(*got.time, kNow - r.back) << r.text;
  }
}

TEST(ParseTime, LocalFormsInAZoneWithDaylightSaving) {
  const ZoneForTest zone("Europe/Berlin");
  const Case cases[] = {
      {"2026-01-15 12:00", "2026-01-15 11:00"},  // CET, +01:00
      {"2026-05-01 12:00", "2026-05-01 10:00"},  // CEST, +02:00
      {"2026-05-01", "2026-04-30 22:00"},
      {"2026-03-29 01:59:59", "2026-03-29 00:59:59"},  // just before the gap
      {"2026-03-29 03:00", "2026-03-29 01:00"},        // the gap's end
      {"2026-03-29 02:30", nullptr},                   // in the gap
      {"2026-03-29 02:00", nullptr},
      {"2026-10-25 02:30", nullptr},  // twice: an overlap
      {"2026-10-25 03:00", "2026-10-25 02:00"},
      {"2026-10-25 01:59", "2026-10-24 23:59"},
      {"2026-05-01 12:00Z", "2026-05-01 12:00"},  // an explicit zone wins
      {"2026-03-29 02:30+01:00", "2026-03-29 01:30"},
  };
  expect_cases(std::begin(cases), std::end(cases), TimeForms{kNow, true});
  EXPECT_EQ(*parse_time("-2h", TimeForms{kNow, true}).time, kNow - 7200);

  const std::string gap = parse_time("2026-03-29 02:30", TimeForms{kNow, true}).error;
  EXPECT_NE(gap.find("does not exist"), std::string::npos) << gap;
  EXPECT_NE(gap.find("daylight-saving gap"), std::string::npos) << gap;
  const std::string overlap = parse_time("2026-10-25 02:30", TimeForms{kNow, true}).error;
  EXPECT_NE(overlap.find("daylight-saving overlap), at +02:00 and at +01:00"), std::string::npos) << overlap;
}

// Fractions of a second (so a time from --csv pastes back), seconds since
// 1970 as in the records' t, and a time of day alone (today, in the zone
// the time is read in).
TEST(ParseTime, FractionsEpochSecondsAndATimeOfDayAlone) {
  const ZoneForTest zone("Europe/Berlin");
  const struct {
    const char* text;
    bool local;
    double want;  // NAN: refused
  } cases[] = {
      {"2026-05-01 10:00:30.250", false, 1777629630.25},
      {"2026-05-01T10:00:30.5Z", false, 1777629630.5},
      {"2026-05-01 12:00:30.125+02:00", false, 1777629630.125},
      {"2026-05-01 12:00:30.250", true, 1777629630.25},  // CEST
      {"2026-05-01T10:00:30.2500Z", false, 1777629630.25},
      {"2026-05-01 10:00.5", false, NAN},  // a fraction needs seconds
      {"2026-05-01 10:00:30.", false, NAN},
      {"2026-05-01 10:00:30.x", false, NAN},
      {"@1777629630.25", false, 1777629630.25},
      {"@1777629630", true, 1777629630},
      {"@-5", false, NAN},
      {"@", false, NAN},
      {"@12.5Z", false, NAN},
      {"13:10", false, 1777641000},  // 2026-05-01 13:10Z, the day of kNow
      {"13:10:30.5", false, 1777641030.5},
      {"13:10", true, 1777633800},  // 13:10 CEST = 11:10Z
      {"13:10+01:00", true, 1777637400},
      {"01:30Z", false, 1777599000},
      {"25:10", false, NAN},
      {"13:1", false, NAN},
  };
  for (const auto& c : cases) {
    const ParsedDate got = parse_time(c.text, TimeForms{kNow, c.local});
    if (std::isnan(c.want)) {
      EXPECT_FALSE(got.time.has_value()) << c.text << " read as " << got.time.value_or(0);
      continue;
    }
    ASSERT_TRUE(got.time) << c.text << ": " << got.error;
    EXPECT_DOUBLE_EQ(*got.time, c.want) << c.text;
  }
  // A time of day in a zone whose date differs from UTC's takes that zone's date.
  // At 2026-05-01T20:00Z it is 2026-05-02 01:00 at +05:00.
  EXPECT_EQ(*parse_time("23:30+05:00", TimeForms{1777665600, false}).time, 1777746600);
}

TEST(ParseTime, RefusedTextsKeepTheOldMessage) {
  EXPECT_EQ(parse_time("20240501", TimeForms{kNow, false}).error, "failed to parse datetime '20240501T00:00'");
  EXPECT_EQ(parse_time("2024-05-01T12+01:00", TimeForms{kNow, false}).error,
            "failed to parse datetime '2024-05-01T12+01:00'");
  EXPECT_NE(accepted_time_forms(TimeForms{kNow, false}).find("without a zone is UTC"), std::string::npos);
  EXPECT_NE(accepted_time_forms(TimeForms{kNow, true}).find("without a zone is local time"), std::string::npos);
}

TEST(IsoTime, MillisecondsInUtcOrLocalWithTheOffset) {
  const ZoneForTest zone("America/New_York");
  EXPECT_EQ(iso_time(1777629600.25, false), "2026-05-01T10:00:00.250Z");
  EXPECT_EQ(iso_time(1777629600.25, true), "2026-05-01T06:00:00.250-04:00");
  EXPECT_EQ(iso_time(1768471200.0, true), "2026-01-15T05:00:00.000-05:00");
  EXPECT_EQ(iso_time(1777629599.9996, false), "2026-05-01T10:00:00.000Z");  // rounds up
  EXPECT_EQ(iso_time(-0.5, false), "1969-12-31T23:59:59.500Z");
  EXPECT_EQ(iso_time(0.0 / 0.0, false), "");
}

}  // namespace
}  // namespace tidemark::reader
