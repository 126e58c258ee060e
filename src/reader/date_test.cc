#include "reader/date.h"

#include <gtest/gtest.h>

namespace tidemark::reader {
namespace {

TEST(TryParseDate, AcceptsTheFourFormatsAsUtc) {
  const struct {
    const char* text;
    double expected;
  } cases[] = {
      {"2024-05-01", 1714521600.0},  // completed to 2024-05-01T00:00
      {"2024-05-01 12:30", 1714566600.0},
      {"2024-05-01T12:30", 1714566600.0},
      {"2024-05-01T12:30:15", 1714566615.0},
      {"2024-05-01 12:30:15", 1714566615.0},
      {"2024-5-1", 1714521600.0},  // one-digit fields
      {"2024-05-01T9:5:7", 1714554307.0},
      {"2024-05-01T12:30:1", 1714566601.0},
      {"2024-02-29", 1709164800.0},  // leap years
      {"2000-02-29", 951782400.0},
      {"1970-01-01", 0.0},
      {"1969-12-31T23:59:59", -1.0},
      {"2024-05-01T23:59:59", 1714607999.0},
      {"9999-12-31 23:59:59", 253402300799.0},
      {"0000-01-01", -62167219200.0},
  };
  for (const auto& c : cases) {
    const ParsedDate d = try_parse_date(c.text);
    ASSERT_TRUE(d.time.has_value()) << c.text << ": " << d.error;
    EXPECT_EQ(*d.time, c.expected) << c.text;
  }
}

TEST(TryParseDate, RefusesOtherTextsQuotingTheWorkingText) {
  const struct {
    const char* text;
    const char* quoted;  // the working text in the message
  } cases[] = {
      {"20240501", "20240501T00:00"},      // no separator: completed, then no match
      {"2024-05-01T12", "2024-05-01T12"},  // has a T: left as it is
      {"", "T00:00"},
      {"2024-02-30", "2024-02-30T00:00"},  // not in the calendar
      {"2023-02-29", "2023-02-29T00:00"},
      {"1900-02-29", "1900-02-29T00:00"},
      {"2024-04-31", "2024-04-31T00:00"},
      {"2024-13-01", "2024-13-01T00:00"},
      {"2024-00-01", "2024-00-01T00:00"},
      {"2024-05-00", "2024-05-00T00:00"},
      {"2024-05-01T24:00", "2024-05-01T24:00"},
      {"2024-05-01T12:60", "2024-05-01T12:60"},
      {"2024-05-01T12:30:60", "2024-05-01T12:30:60"},  // no leap second
      {" 2024-05-01T12:30", " 2024-05-01T12:30"},      // blanks are not skipped
      {"2024-05-01T12:30 ", "2024-05-01T12:30 "},
      {"2024-05-01  12:30", "2024-05-01  12:30"},
      {"2024-05-01T 12:30", "2024-05-01T 12:30"},
      {"2024-05-01t12:30", "2024-05-01t12:30T00:00"},  // only a capital T separates
      {"2024-05-01T12:30Z", "2024-05-01T12:30Z"},      // no time zone
      {"2024-05-01T12:30:15+02:00", "2024-05-01T12:30:15+02:00"},
      {"2024-05-01T12:30:15.5", "2024-05-01T12:30:15.5"},  // no fraction
      {"+2024-05-01", "+2024-05-01T00:00"},                // no sign
      {"-2024-05-01", "-2024-05-01T00:00"},
      {"24-05-01", "24-05-01T00:00"},  // the year has four digits
      {"12024-05-01", "12024-05-01T00:00"},
      {"2024-005-01", "2024-005-01T00:00"},
      {"2024-05-01T012:30", "2024-05-01T012:30"},
      {"2024/05/01", "2024/05/01T00:00"},
      {"2024-05-01T12:30:15:00", "2024-05-01T12:30:15:00"},
  };
  for (const auto& c : cases) {
    const ParsedDate d = try_parse_date(c.text);
    EXPECT_FALSE(d.time.has_value()) << c.text;
    EXPECT_EQ(d.error, std::string("failed to parse datetime '") + c.quoted + "'") << c.text;
  }
}

}  // namespace
}  // namespace tidemark::reader
