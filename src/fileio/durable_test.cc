/*
 * Checks the durable file steps on real temporary directories: the state left on disk and the
 * exact wording of each failure. The functions return nothing on success, so EXPECT_FALSE on a
 * result means that the call worked.
 */
#include "fileio/durable.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fileio/fileio.h"
#include "support/process.h"

namespace tidemark {
namespace {

using testing::TempDir;

// The listing shows that the old name is gone and that the file there before was replaced, not
// kept beside the new one.
TEST(RenameDurably, GivesTheNewNameReplacingAFileThere) {
  TempDir dir;
  testing::write_file(dir / "a.xz_", "new");
  testing::write_file(dir / "a.xz", "old");
  const auto failure = try_rename_durably(dir / "a.xz_", dir / "a.xz");
  ASSERT_FALSE(failure) << failure->text;
  EXPECT_EQ(testing::read_file(dir / "a.xz"), "new");
  EXPECT_EQ(testing::list_dir(dir.path()), std::vector<std::string>{"a.xz"});
}

// A rename that fails changes nothing: the source stays, the target too, and
// the error names both paths with the system's reason.
TEST(RenameDurably, AFailedRenameLeavesTheSourceInPlace) {
  // `from` and `to` are relative to the test's temporary directory, and `reason` is the system's
  // text that must appear alone in the failure and at the end of its full line.
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    const char* reason;
  };
  const Case cases[] = {
      {"no such target directory", "a.xz_", "missing/a.xz", "No such file or directory"},
      {"a non-empty directory holds the name", "a.xz_", "taken", "Is a directory"},
      {"no such source", "gone.xz_", "a.xz", "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::write_file(dir / "a.xz_", "data");
    // Every case gets the same layout, a source file and a non-empty directory, so that the checks
    // after the rename can be the same for all three.
    ASSERT_TRUE(std::filesystem::create_directory(dir / "taken"));
    testing::write_file(dir / "taken/inside", "x");
    const std::string from = dir / c.from;
    const std::string to = dir / c.to;
    const auto failure = try_rename_durably(from, to);
    ASSERT_TRUE(failure);
    // False tells a failed rename from a rename whose directory sync failed.
    EXPECT_FALSE(failure->renamed);
    EXPECT_EQ(failure->reason, c.reason);
    EXPECT_EQ(failure->text, "failed to rename " + from + " to " + to + ": " + c.reason);
    EXPECT_EQ(testing::read_file(dir / "a.xz_"), "data");
    EXPECT_EQ(testing::read_file(dir / "taken/inside"), "x");
  }
}

TEST(RemoveFile, RemovesOrSaysWhyNot) {
  TempDir dir;
  testing::write_file(dir / "f", "");
  EXPECT_FALSE(try_remove_file(dir / "f"));
  EXPECT_FALSE(path_exists(dir / "f"));
  // The file is already gone, so a second removal is a failure (ENOENT) and not a quiet success.
  const Failure failure = try_remove_file(dir / "f");
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "failed to remove " + std::string(dir / "f") + ": No such file or directory");
}

// Made with every missing parent; one that is there is no failure; a file
// in the way is, worded with the path and the system error.
TEST(CreateDirs, MakesTheWholePathOrSaysWhyNot) {
  TempDir dir;
  EXPECT_FALSE(try_create_dirs(dir / "a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
  // The same call again: directories that already exist are no failure.
  EXPECT_FALSE(try_create_dirs(dir / "a/b/c"));
  testing::write_file(dir / "file", "");
  // A plain file stands where a parent directory is needed, which the system reports as ENOTDIR.
  const Failure failure = try_create_dirs(dir / "file/sub");
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "failed to create " + std::string(dir / "file/sub") + ": Not a directory");
}

// The parent of "/c.xz" is the root itself, while "c.xz" has an empty parent that must become ".".
TEST(DirOf, BareNamesLiveInTheWorkingDirectory) {
  EXPECT_EQ(dir_of("a/b/c.xz"), "a/b");
  EXPECT_EQ(dir_of("/c.xz"), "/");
  EXPECT_EQ(dir_of("c.xz"), ".");
}

}  // namespace
}  // namespace tidemark
