/*
 * Checks the float formatting from three sides: a table fixes the exact JSON and debug text, a
 * round trip shows that finite JSON reads back to the same bits, and a comparison with
 * std::to_chars shows that the digits are the shortest. The pseudo-random inputs come from fixed
 * seeds, so a failure repeats on the next run.
 */
#include "record/float_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>

namespace tidemark {
namespace {

struct FloatCase {
  double d;
  const char* json;
  // Differs from `json` for non-finite values and where the decimal exponent e is -4: 1e-5 is 0.1
  // x 10^-4, which JSON still writes as 0.00001 and debug as 1e-5.
  const char* debug;
};

constexpr double kInf = std::numeric_limits<double>::infinity();

const FloatCase kCases[] = {
    // integral values up to 10^16 (exclusive): digits, zeros, ".0"
    {0.0, "0.0", "0.0"},
    {-0.0, "-0.0", "-0.0"},
    {1.0, "1.0", "1.0"},
    {3.0, "3.0", "3.0"},
    {120.0, "120.0", "120.0"},
    {-42.0, "-42.0", "-42.0"},
    {1e15, "1000000000000000.0", "1000000000000000.0"},
    {9999999999999998.0, "9999999999999998.0", "9999999999999998.0"},
    {1234567890123456.0, "1234567890123456.0", "1234567890123456.0"},
    // a point inside the digits
    {2.75, "2.75", "2.75"},
    {12.5, "12.5", "12.5"},
    {-2.75, "-2.75", "-2.75"},
    {123.456, "123.456", "123.456"},
    {1700000000.123456, "1700000000.123456", "1700000000.123456"},
    {0.30000000000000004, "0.30000000000000004", "0.30000000000000004"},
    {123456789012345.67, "123456789012345.67", "123456789012345.67"},
    // "0." and leading zeros down to e = -4
    {0.5, "0.5", "0.5"},
    {0.25, "0.25", "0.25"},
    {0.001, "0.001", "0.001"},
    {0.0001, "0.0001", "0.0001"},
    {1e-5, "0.00001", "1e-5"},
    {1.5e-5, "0.000015", "1.5e-5"},
    {9.999999999999999e-5, "0.00009999999999999999", "9.999999999999999e-5"},
    {-0.000123, "-0.000123", "-0.000123"},
    // exponent forms
    {1e16, "1e16", "1e16"},
    {1e17, "1e17", "1e17"},
    {1.5e16, "1.5e16", "1.5e16"},
    {1.2345678901234568e17, "1.2345678901234568e17", "1.2345678901234568e17"},
    {1.234e20, "1.234e20", "1.234e20"},
    {1.234e33, "1.234e33", "1.234e33"},
    {1e-6, "1e-6", "1e-6"},
    {1e-7, "1e-7", "1e-7"},
    {2.5e-9, "2.5e-9", "2.5e-9"},
    {-1.5e-7, "-1.5e-7", "-1.5e-7"},
    {5e-324, "5e-324", "5e-324"},
    {2.2250738585072014e-308, "2.2250738585072014e-308", "2.2250738585072014e-308"},
    {DBL_MAX, "1.7976931348623157e308", "1.7976931348623157e308"},
    {-DBL_MAX, "-1.7976931348623157e308", "-1.7976931348623157e308"},
    // not finite
    {std::nan(""), "null", "NaN"},
    {-std::nan(""), "null", "NaN"},
    {kInf, "null", "inf"},
    {-kInf, "null", "-inf"},
};

TEST(FloatText, JsonAndDebugLayouts) {
  for (const auto& c : kCases) {
    // The prefix shows that the call appends and keeps what the string already held.
    std::string json = "x";
    append_json_f64(json, c.d);
    EXPECT_EQ(json, std::string("x") + c.json) << c.json;
    std::string debug;
    append_debug_f64(debug, c.d);
    EXPECT_EQ(debug, c.debug) << c.json;
  }
}

TEST(FloatText, FiniteJsonReadsBackExactly) {
  uint64_t bits = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; ++i) {
    // Unsigned arithmetic wraps modulo 2^64, so each step gives a new bit pattern across signs and
    // exponents; NaNs and infinities among them are skipped below.
    bits = bits * 6364136223846793005ull + 1442695040888963407ull;
    const double d = std::bit_cast<double>(bits);
    if (!std::isfinite(d)) continue;
    std::string text;
    append_json_f64(text, d);
    // A point or an exponent marks the text as a float: 1e16 has no point, 1.0 no exponent.
    EXPECT_TRUE(text.find('.') != std::string::npos || text.find('e') != std::string::npos) << text;
    // Comparing bits also catches a lost sign on zero, which == would accept.
    EXPECT_EQ(std::bit_cast<uint64_t>(std::strtod(text.c_str(), nullptr)), bits) << text;
  }
}

/// The significant digits of a number's text: no sign, point, exponent,
/// leading or trailing zeros ("0" for zero).
std::string significant_digits(std::string_view text) {
  std::string d;
  // Stopping at the exponent keeps its digits out; without one, find_first_of gives npos and the
  // whole text is scanned.
  for (const char c : text.substr(0, text.find_first_of("eE"))) {
    if (c >= '0' && c <= '9') d += c;
  }
  d.erase(0, std::min(d.find_first_not_of('0'), d.size()));
  // For "0.0" the string is already empty here: npos + 1 wraps to 0 and the erase does nothing.
  // "120.0" goes from "1200" to "12".
  d.erase(d.find_last_not_of('0') + 1);
  return d.empty() ? "0" : d;
}

TEST(FloatText, DigitsAreTheShortestThatStdToCharsFinds) {
  std::vector<double> values = {0.0, 5e-324, DBL_MIN, DBL_MAX, 1.0, 0.1, 1e23, 9007199254740993.0};
  uint64_t bits = 0x2545F4914F6CDD1Dull;
  for (int i = 0; i < 20000; ++i) {
    bits = bits * 6364136223846793005ull + 1442695040888963407ull;
    values.push_back(std::bit_cast<double>(bits));
    // The values a recorder writes: times, analog readings, counts.
    values.push_back(1718000000.0 + static_cast<double>(bits >> 40) * 0.0103127);
    // The shift leaves 53 bits, which a double holds exactly; dividing by 2^53 gives a fraction in
    // [0, 1) before scaling.
    values.push_back(static_cast<double>(bits >> 11) / 9007199254740992.0 * 25.0);
    // The low six bits choose a signed shift of 0 to 63, so integers of very different sizes and
    // both signs occur; a shift of 60 leaves -8 to 7.
    values.push_back(static_cast<double>(static_cast<int64_t>(bits) >> (bits & 63)));
  }
  for (const double d : values) {
    if (!std::isfinite(d)) continue;
    char want[64];
    // Without a precision argument, to_chars gives the shortest round-trip digits. It writes no
    // terminator, hence the length taken from `end`.
    const auto end = std::to_chars(want, want + sizeof want, d, std::chars_format::scientific).ptr;
    std::string json;
    append_json_f64(json, d);
    ASSERT_EQ(significant_digits(json), significant_digits({want, static_cast<size_t>(end - want)}))
        << json << " vs " << std::string_view(want, static_cast<size_t>(end - want));
    // Equal digits say nothing about sign or point position, so the value is read back too.
    ASSERT_EQ(std::strtod(json.c_str(), nullptr), d) << json;
  }
}

}  // namespace
}  // namespace tidemark
