#include <gtest/gtest.h>
#include <stdlib.h>

#include "logging/debug_text.h"
#include "logging/log.h"
#include "logging/settings.h"
#include "logging/utf8.h"

namespace tidemark {
namespace {

using log::Level;

TEST(LevelWord, TableIsExactAndCaseSensitive) {
  const struct {
    const char* word;
    Level level;
  } cases[] = {
      {"error", Level::Error}, {"warn", Level::Warn},     {"info", Level::Info},
      {"trace", Level::Trace}, {"debug", Level::Debug},   {"", Level::Debug},
      {"INFO", Level::Debug},  {"Info", Level::Debug},    {"warning", Level::Debug},
      {" info", Level::Debug}, {"info ", Level::Debug},   {"ERROR", Level::Debug},
      {"off", Level::Debug},   {"tidemark=trace", Level::Debug},
  };
  for (const auto& c : cases) EXPECT_EQ(log::level_from_word(c.word), c.level) << c.word;
}

TEST(LevelWord, OptionBeatsEnvironmentBeatsDefault) {
  unsetenv(kLogLevelEnvVar);
  EXPECT_EQ(log::choose_level_word(std::nullopt, "info"), "info");
  setenv(kLogLevelEnvVar, "error", 1);
  EXPECT_EQ(log::choose_level_word(std::nullopt, "info"), "error");
  EXPECT_EQ(log::choose_level_word(std::string("trace"), "info"), "trace");
  // An unrecognised option word still wins over the environment.
  EXPECT_EQ(log::choose_level_word(std::string("bogus"), "info"), "bogus");
  setenv(kLogLevelEnvVar, "", 1);
  EXPECT_EQ(log::choose_level_word(std::nullopt, "info"), "");
  setenv(kLogLevelEnvVar, "\xff", 1);  // not UTF-8: ignored
  EXPECT_EQ(log::choose_level_word(std::nullopt, "debug"), "debug");
  unsetenv(kLogLevelEnvVar);
}

TEST(DebugText, QuotesLikeTheLogForm) {
  EXPECT_EQ(debug_quote("msgpack"), "\"msgpack\"");
  EXPECT_EQ(debug_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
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
  EXPECT_FALSE(is_valid_utf8("\x80"));
}

}  // namespace
}  // namespace tidemark
