/*
 * Checks three steps of reading a history against small files in a temporary directory: cutting
 * the record stream to an interval, going on from one file to the next, and choosing files by
 * their first record. The fixture writes files a, b and c anew for each of its tests, and the
 * tables pair since and until with the expected outcome. A death test covers a file that cannot be
 * opened.
 */
#include "record_window.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "find_interesting_files.h"
#include "support/history.h"
#include "support/process.h"

namespace tidemark::scan {
namespace {

using namespace tidemark::testing;

// The directory iterator's own descriptor is counted too; it is in both counts compared, so the
// difference stays right.
size_t open_fds() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

std::vector<double> times(const std::vector<Record>& records) {
  std::vector<double> t;
  for (const auto& r : records) t.push_back(get_t(r));
  return t;
}

class RecordStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // B's clock goes back after its header.
    write_history_file(dir_ / "a", {header_at(0), value_at(20, 1), value_at(40, 2), footer_at(59)});
    write_history_file(dir_ / "b", {header_at(60), value_at(10, 3), value_at(80, 4), footer_at(119)});
    write_history_file(dir_ / "c", {header_at(120), footer_at(179)});
  }
  std::vector<std::string> files() const { return {dir_ / "a", dir_ / "b", dir_ / "c"}; }

  TempDir dir_;
};

TEST_F(RecordStreamTest, WindowDropsUntilTheFirstPassAndEndsAtUntil) {
  // With since 30 and until 70, 0 and 20 are dropped and 40 opens the window; 10 is then kept
  // although it is below 30, and 80 ends the stream before c is opened, so one file is left.
  const struct {
    std::optional<double> since, until;
    std::vector<double> output;
    size_t files_left;  // never opened
  } cases[] = {
      {{}, {}, {0, 20, 40, 59, 60, 10, 80, 119, 120, 179}, 0},
      {30, {}, {40, 59, 60, 10, 80, 119, 120, 179}, 0},
      {40, {}, {40, 59, 60, 10, 80, 119, 120, 179}, 0},  // inclusive
      {30, 70, {40, 59, 60, 10}, 1},
      {{}, 60, {0, 20, 40, 59}, 1},                      // exclusive, ended by B's header
      {{}, 0, {}, 2},
      {200, {}, {}, 0},
      {70, 30, {}, 1},                                   // 80 passes since, fails until
  };
  for (const auto& c : cases) {
    RecordWindow window(ManyRecordReader(files()), c.since, c.until);
    std::vector<Record> got;
    // Taken before the first next(), so the loop may see one descriptor more, for the file being
    // read.
    const size_t fds = open_fds();
    while (auto r = window.next()) {
      EXPECT_LE(open_fds(), fds + 1) << "more than one file open";
      got.push_back(std::move(*r));
    }
    EXPECT_FALSE(window.next().has_value());
    EXPECT_EQ(times(got), c.output) << c.since.value_or(-1) << " " << c.until.value_or(-1);
    EXPECT_EQ(window.records().files_left(), c.files_left);
  }
}

TEST_F(RecordStreamTest, ManyRecordReaderGoesOnAfterAFileThatFails) {
  write_file(dir_ / "junk", "not xz at all");
  write_file(dir_ / "empty", "");
  // Records come in the order the files are given, not by time: c's before a's, with nothing from
  // the two files that do not decode.
  ManyRecordReader reader({dir_ / "junk", dir_ / "c", dir_ / "empty", dir_ / "a"});
  std::vector<Record> got;
  while (auto r = reader.next()) got.push_back(std::move(*r));
  EXPECT_EQ(times(got), (std::vector<double>{120, 179, 0, 20, 40, 59}));
  EXPECT_FALSE(reader.next().has_value());
}

TEST_F(RecordStreamTest, SelectionByFirstRecord) {
  std::filesystem::create_directory(dir_ / "sub");
  write_file(dir_ / "junk", "not xz at all");
  const std::vector<std::string> all = {dir_ / "junk", dir_ / "a", dir_ / "sub", dir_ / "missing",
                                        dir_ / "b", dir_ / "c"};
  // Only the first record counts: with since 30, a is left out because it starts at 0, though it
  // holds a record at 40.
  const struct {
    std::optional<double> since, until;
    std::vector<std::string> selected;
  } cases[] = {
      {{}, {}, {dir_ / "a", dir_ / "b", dir_ / "c"}},
      {30, {}, {dir_ / "b", dir_ / "c"}},
      {60, 60, {dir_ / "b"}},       // both bounds inclusive for the first record
      {{}, 59, {dir_ / "a"}},       // b starts after until: the scan stops
      {70, 100, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_interesting_files(all, c.since, c.until), c.selected);
  }
  // The scan stops at the first file that starts after until, whatever follows.
  EXPECT_EQ(find_interesting_files({dir_ / "c", dir_ / "a"}, std::nullopt, 100.0),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace tidemark::scan

namespace tidemark::scan {
namespace {

TEST(ManyRecordReaderDeathTest, ASelectedFileThatCannotBeOpenedIsFatal) {
  // The statement runs in a child process, so the exit with status 101 does not end the test
  // program.
  EXPECT_EXIT(
      {
        ManyRecordReader reader({"/nonexistent/signals.msgpack.xz"});
        reader.next();
      },
      ::testing::ExitedWithCode(101),
      R"(panicked at 'failed to open "/nonexistent/signals.msgpack.xz": No such file or directory')");
}

}  // namespace
}  // namespace tidemark::scan
