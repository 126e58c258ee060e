#include "reader/candidates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/process.h"

namespace tidemark::reader {
namespace {

using tidemark::testing::TempDir;
using tidemark::testing::write_file;

TEST(CandidateFiles, ListsEveryEntryInCaseInsensitiveOrderTiesByBytes) {
  TempDir dir;
  for (const char* name : {"b", "B", "a", "_", "Z", "[", "a_b", "aB", "ab", "Ab", "1", ".hidden"}) {
    write_file(dir / name, "");
  }
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  write_file(dir / "bad\xff", "");  // not valid UTF-8: skipped

  std::vector<std::string> expected;
  for (const char* name : {".hidden", "1", "a", "Ab", "aB", "ab", "a_b", "B", "b", "sub", "Z", "[", "_"}) {
    expected.push_back(dir / name);
  }
  EXPECT_EQ(candidate_files(std::nullopt, dir.path(), "test"), expected);
}

TEST(CandidateFiles, RecorderNamesSortInStartOrder) {
  TempDir dir;
  const std::vector<std::string> names = {
      "signals.2024-05-01_09-59-59.msgpack.xz",
      "signals.2024-05-01_10-00-00.jsons.xz",
      "signals.2024-05-01_10-00-00.msgpack",
      "signals.2024-05-01_10-00-00.msgpack.xz",
      "signals.2024-05-01_11-00-00.msgpack.xz",
  };
  for (auto it = names.rbegin(); it != names.rend(); ++it) write_file(dir / *it, "");
  std::vector<std::string> expected;
  for (const auto& n : names) expected.push_back(dir / n);
  EXPECT_EQ(candidate_files(std::nullopt, dir.path(), "test"), expected);
}

TEST(CandidateFiles, DirectoryThatCannotBeListedGivesNothing) {
  TempDir dir;
  write_file(dir / "file", "");
  EXPECT_TRUE(candidate_files(std::nullopt, dir / "missing", "test").empty());
  EXPECT_TRUE(candidate_files(std::nullopt, dir / "file", "test").empty());
}

TEST(CandidateFiles, NamedFilesAreTakenAsGiven) {
  TempDir dir;
  write_file(dir / "a", "");
  const std::vector<std::string> named = {"b.msgpack.xz", "a.msgpack.xz", "missing", "b.msgpack.xz"};
  EXPECT_EQ(candidate_files(named, dir.path(), "test"), named);
}

}  // namespace
}  // namespace tidemark::reader
