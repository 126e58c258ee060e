// The text helpers: the debug quoting of log lines and the UTF-8 check.

#include <gtest/gtest.h>

#include "text/debug_text.h"
#include "text/utf8.h"

namespace tidemark {
namespace {

// Pins the exact debug text for quoted strings, optionals and lists, then checks which byte
// sequences count as UTF-8. The expected strings are C++ literals, so each backslash of the output
// appears doubled.
TEST(DebugText, QuotesLikeTheLogForm) {
  EXPECT_EQ(debug_quote("msgpack"), "\"msgpack\"");
  EXPECT_EQ(debug_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // The length of 4 keeps the trailing zero byte, which the literal alone would lose.
  EXPECT_EQ(debug_quote(std::string("\t\r\n\0", 4)), "\"\\t\\r\\n\\0\"");
  EXPECT_EQ(debug_quote("\x01\x1f\x7f"), "\"\\u{1}\\u{1f}\\u{7f}\"");
  EXPECT_EQ(debug_quote("\xc3\xa4/x"), "\"\xc3\xa4/x\"");
  EXPECT_EQ(debug_quote("\xff"), "\"\\x{ff}\"");
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  EXPECT_EQ(debug_optional(std::string("x")), "Some(\"x\")");
  EXPECT_EQ(debug_optional_list(std::vector<std::string>{"b", "a"}), "Some([\"b\", \"a\"])");
  EXPECT_EQ(debug_list({}), "[]");
}

TEST(Utf8, AcceptsWellFormedOnly) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xe2\x82"));          // cut short
  // A continuation byte with no lead byte before it.
  EXPECT_FALSE(is_valid_utf8("\x80"));
}

}  // namespace
}  // namespace tidemark
