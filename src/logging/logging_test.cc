#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "logging/log.h"

namespace tidemark {
namespace {

using log::Level;

TEST(LevelWord, TableIsExactAndCaseSensitive) {
  const struct {
    const char* word;
    Level level;
  } cases[] = {
      {"error", Level::Error},   {"warn", Level::Warn},
      {"info", Level::Info},     {"trace", Level::Trace},
      {"debug", Level::Debug},   {"", Level::Debug},
      {"INFO", Level::Debug},    {"Info", Level::Debug},
      {"warning", Level::Debug}, {" info", Level::Debug},
      {"info ", Level::Debug},   {"ERROR", Level::Debug},
      {"off", Level::Debug},     {"tidemark=trace", Level::Debug},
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

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LogInit : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/logging-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// Standard error goes to `err_file`; $JOURNAL_STREAM is unset (nullptr),
// names that file ("self", as systemd names the journal's socket) or holds
// the text given.
void log_every_level(const std::string& err_file, const char* journal_stream) {
  const int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) std::_Exit(3);
  ::close(fd);
  struct stat st {};
  ::fstat(STDERR_FILENO, &st);
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  if (journal_stream == nullptr) {
    ::unsetenv("JOURNAL_STREAM");
  } else {
    ::setenv("JOURNAL_STREAM", std::string(journal_stream) == "self" ? mine.c_str() : journal_stream, 1);
  }
  ::setenv("NO_COLOR", "1", 1);
  log::log_init(std::string("trace"), err_file + ".log", "info");
  LOG_ERROR("t", "e");
  LOG_WARN("t", "w");
  LOG_INFO("t", "i");
  LOG_DEBUG("t", "d");
  LOG_TRACE("t", "r");
  std::_Exit(0);
}

TEST_F(LogInit, SyslogPrefixOnlyWhenStderrIsTheJournalStream) {
  const struct {
    const char* journal_stream;  // "self": the device and inode of standard error
    const char* prefixes;        // one per line, in level order; empty: none
  } cases[] = {
      {"self", "34677"},
      {nullptr, ""},
      {"1:2", ""},  // another stream: standard error was redirected
      {"garbage", ""},
  };
  for (const auto& c : cases) {
    const std::string err = dir_ + "/err";
    EXPECT_EXIT(log_every_level(err, c.journal_stream), ::testing::ExitedWithCode(0), "");
    const std::string text = slurp(err);
    std::istringstream in(text);
    std::string line;
    size_t i = 0;
    for (; std::getline(in, line); ++i) {
      const std::string expected = std::string(c.prefixes).empty() ? "" : std::string("<") + c.prefixes[i] + ">";
      ASSERT_LT(i, 5u) << text;
      EXPECT_TRUE(line.starts_with(expected + "20")) << c.journal_stream << ": " << line;
    }
    EXPECT_EQ(i, 5u) << text;
    // The file sink never carries the prefix.
    EXPECT_EQ(slurp(err + ".log").find('<'), std::string::npos) << slurp(err + ".log");
  }
}

// A writer logs numbered lines while the file is renamed away again and
// again (logrotate without copytruncate): every line is in exactly one of
// the files, none lost, none twice; a line after the last rename starts the
// file again under its name.
TEST_F(LogInit, FileRenamedWhileLoggingLosesNoLine) {
  const std::string file = dir_ + "/x.log";
  constexpr int kLines = 20000;
  constexpr int kRenames = 20;
  EXPECT_EXIT(
      {
        log::log_init(std::string("error"), file, "info");
        std::thread writer([] {
          for (int i = 0; i < kLines; ++i) LOG_DEBUG("t", "line {}", i);
        });
        for (int r = 0; r < kRenames; ++r) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
          std::rename(file.c_str(), (file + "." + std::to_string(r)).c_str());
        }
        writer.join();
        std::rename(file.c_str(), (file + ".last").c_str());
        LOG_DEBUG("t", "after the last rename");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::multiset<int> seen;
  const std::regex number(R"(\] \(\d+\) t: line (\d+)$)");
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    std::istringstream in(slurp(entry.path()));
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, number)) seen.insert(std::stoi(m[1]));
    }
  }
  // The line after the last rename went to the path, not to the renamed file.
  EXPECT_TRUE(std::regex_search(slurp(file), std::regex(R"(^\S+ \S+ \[DEBUG\] \(1\) t: after the last rename\n$)")))
      << slurp(file);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(seen.count(i), 1u) << i;
}

}  // namespace
}  // namespace tidemark
