#include "reader/history_status.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/history.h"
#include "support/process.h"

namespace tidemark::reader {
namespace {

using testing::TempDir;

constexpr double kNow = 1797570000;
constexpr double kDay = 86400;

/// A finished file that starts at `start` and was finished at `end`; its size.
uint64_t finished_file(const std::string& dir, const std::string& stamp, double start, double end) {
  const std::string path = dir + "/signals." + stamp + ".msgpack.xz";
  testing::write_history_file(path, {testing::header_at(start), testing::value_at(start, 1), testing::footer_at(end)});
  const struct timespec times[2] = {{static_cast<time_t>(end), 0}, {static_cast<time_t>(end), 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  return std::filesystem::file_size(path);
}

// Growth is the bytes of the files finished in the last seven days over the
// time they cover: from the end of the file before them, or from the first
// record of the oldest of them.
TEST(HistoryStatus, GrowthCountsTheFilesOfTheLastWeekOverTheTimeTheyCover) {
  TempDir with_older, week_only, young;
  finished_file(with_older.path(), "20261201000000", kNow - 11 * kDay, kNow - 10 * kDay);
  uint64_t bytes = 0;
  for (int d = 3; d >= 1; --d) {
    const std::string stamp = "2026121" + std::to_string(8 - d) + "000000";
    bytes += finished_file(with_older.path(), stamp, kNow - (d + 1) * kDay, kNow - d * kDay);
    finished_file(week_only.path(), stamp, kNow - (d + 0.5) * kDay, kNow - d * kDay);
  }
  finished_file(young.path(), "20261218030000", kNow - 1200, kNow - 600);

  const HistoryStatus a = history_status(with_older.path(), kNow);
  EXPECT_EQ(a.finished_files, 3);
  ASSERT_TRUE(a.bytes_per_day);
  EXPECT_DOUBLE_EQ(*a.bytes_per_day, bytes / 6.0);  // from a week ago (the older file ended before) to a day ago
  EXPECT_EQ(a.last_finished, kNow - kDay);

  const HistoryStatus b = history_status(week_only.path(), kNow);
  ASSERT_TRUE(b.bytes_per_day);
  EXPECT_DOUBLE_EQ(*b.bytes_per_day, bytes / 2.5);  // from the oldest file's first record

  const HistoryStatus c = history_status(young.path(), kNow);
  EXPECT_EQ(c.finished_files, 1);
  EXPECT_FALSE(c.bytes_per_day) << "less than an hour of history tells no rate";
  EXPECT_FALSE(c.recorder_pid);
  EXPECT_EQ(status_problem(c, kNow, 15), "no recorder is running: none has locked this history directory");
}

}  // namespace
}  // namespace tidemark::reader
