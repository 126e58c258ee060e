/*
 * Runs candidate_files on temporary directories and FileChoice on bare numbers, with no file
 * behind them. The directory tests compare the whole returned list, so order, skipped entries and
 * the directory prefix are checked at once. The files are empty because candidate_files goes by
 * name and file type and reads no content.
 */
#include "reader/candidates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "reader/file_choice.h"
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
  // Folded to upper case, 'Z' (90) comes before '[' (91) and '_' (95), so "a_b" follows "ab".
  // "Ab", "aB" and "ab" fold alike, and their bytes decide: 'A' (65) before 'a' (97).
  for (const char* name : {".hidden", "1", "a", "Ab", "aB", "ab", "a_b", "B", "b", "sub", "Z", "[", "_"}) {
    expected.push_back(dir / name);
  }
  EXPECT_EQ(candidate_files(std::nullopt, dir.path(), "test"), expected);
}

TEST(CandidateFiles, RecorderNamesSortInStartOrder) {
  TempDir dir;
  const std::vector<std::string> names = {
      "signals.2024-05-01_09-59-59.msgpack.xz", "signals.2024-05-01_10-00-00.jsons.xz",
      "signals.2024-05-01_10-00-00.msgpack",    "signals.2024-05-01_10-00-00.msgpack.xz",
      "signals.2024-05-01_11-00-00.msgpack.xz",
  };
  // Created in reverse, so a listing left in creation order would fail.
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
  // Neither the order, the repeated name nor the missing file is touched, and "a" from the
  // directory is not added.
  const std::vector<std::string> named = {"b.msgpack.xz", "a.msgpack.xz", "missing", "b.msgpack.xz"};
  EXPECT_EQ(candidate_files(named, dir.path(), "test"), named);
}

}  // namespace
}  // namespace tidemark::reader

namespace tidemark::reader {
namespace {

// The file choice of a window, as find_interesting_files and the trend
// server both place files in start order (first-record times).
TEST(FileChoice, KeepsTheWindowsFilesAndTheWholeWindowsLastOneBefore) {
  struct Case {
    const char* what;
    bool whole_window;
    std::vector<std::optional<double>> firsts;
    std::vector<size_t> want;
  };
  const std::optional<double> none;
  // The window is 10 to 20. In the second case 8 replaces 5 as the file held back, 12 puts it in
  // front of itself, and 25 ends the loop.
  const Case cases[] = {
      {"inside", false, {5, 12, 15, 25}, {1, 2}},
      {"whole window: the last one before since first", true, {5, 8, 12, 15, 25}, {1, 2, 3}},
      {"whole window, no file inside: the one before", true, {5, 8, 25}, {1}},
      {"a time not known is chosen", false, {5, none, 12}, {1, 2}},
      {"since itself is inside, until itself too", false, {10, 20, 20.5}, {0, 1}},
      {"nothing", true, {}, {}},
  };
  for (const Case& c : cases) {
    FileChoice choice(10, 20, c.whole_window);
    for (size_t i = 0; i < c.firsts.size(); ++i) {
      if (!choice.place(i, c.firsts[i])) break;
    }
    // With {5, 8, 25} no file inside the window releases the held index 1, so finish() has to add
    // it.
    EXPECT_EQ(choice.finish(), c.want) << c.what;
  }
}

}  // namespace
}  // namespace tidemark::reader
