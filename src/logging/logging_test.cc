#include <gtest/gtest.h>
#include <stdlib.h>

#include "logging/log.h"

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

}  // namespace
}  // namespace tidemark
