/*
 * Fills a temporary directory with entries of many kinds and compares what try_list_dir appends
 * with the expected names, then asks for a directory that does not exist and checks the exact
 * message.
 */
#include "fileio/list_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/process.h"

namespace tidemark {
namespace {

using testing::TempDir;

// Every kind of entry is listed: hidden names, dots, directories, a
// dangling link, a FIFO, names that are not UTF-8; never "." or "..".
TEST(ListDir, ListsEveryEntryButDotAndDotDot) {
  TempDir dir;
  std::vector<std::string> expected = {"plain",
                                       ".hidden",
                                       "...",
                                       "a b",
                                       "sub",
                                       "dangling",
                                       "fifo",
                                       "bad\xff"
                                       "name"};
  // These become empty regular files; the directory, the link and the FIFO each need their own
  // call below.
  for (const char* name : {"plain", ".hidden", "...", "a b",
                           "bad\xff"
                           "name"}) {
    testing::write_file(dir / name, "");
  }
  ASSERT_TRUE(std::filesystem::create_directory(dir / "sub"));
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  // Only the entry is made. Nothing here opens the FIFO, which could wait for a writer.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (int i = 0; i < 500; ++i) {  // more than one read of the directory
    const std::string name = "many" + std::to_string(i);
    testing::write_file(dir / name, "");
    expected.push_back(name);
  }

  // A name already in the vector has to stay, as the listing appends: 8 special names, 500
  // numbered ones and this one make 509.
  std::vector<std::string> names = {"kept"};
  const Failure failure = try_list_dir(dir.path(), names);
  // The message is evaluated only when the expectation fails, so an empty Failure is not
  // dereferenced.
  EXPECT_FALSE(failure) << *failure;
  expected.push_back("kept");
  // The order of a directory is up to the file system, so both sides are sorted. Sorting keeps
  // duplicates, so a name listed twice would still fail the comparison.
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

TEST(ListDir, AMissingDirectoryIsAnError) {
  TempDir dir;
  std::vector<std::string> names;
  EXPECT_EQ(try_list_dir(dir / "missing", names),
            "failed to open directory " + dir / "missing" + ": " + std::strerror(ENOENT));
  // The failed open comes before any name is read, so nothing may have been appended.
  EXPECT_TRUE(names.empty());
}

}  // namespace
}  // namespace tidemark
