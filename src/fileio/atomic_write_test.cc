#include "fileio/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/process.h"

namespace tidemark {
namespace {

using testing::TempDir;

// The new file replaces the old one whole, with the mode that the umask
// gives a new file, and no temporary stays beside it.
TEST(AtomicWrite, ReplacesTheFileWithTheUmaskApplied) {
  TempDir dir;
  testing::write_file(dir / "page.html", "old");
  const mode_t old_mask = ::umask(027);
  const Failure failure = try_write_file_atomically(dir / "page.html", "new contents");
  ::umask(old_mask);
  ASSERT_FALSE(failure) << *failure;
  EXPECT_EQ(testing::read_file(dir / "page.html"), "new contents");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "page.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(testing::list_dir(dir.path()), std::vector<std::string>{"page.html"});
}

// Whichever step fails, the error names it and nothing new is left in the
// directory.
TEST(AtomicWrite, LeavesNothingBehindOnFailure) {
  struct Case {
    const char* name;
    const char* target;    // under the temporary directory
    const char* expected;  // start of the error text
  };
  const Case cases[] = {
      {"no such directory", "missing/page.html", "cannot create a temporary file beside "},
      {"a directory holds the name", "taken", "cannot rename "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(std::filesystem::create_directory(dir / "taken"));
    testing::write_file(dir / "taken/inside", "x");
    const Failure failure = try_write_file_atomically(dir / c.target, "data");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->rfind(c.expected, 0), 0u) << *failure;
    EXPECT_EQ(testing::list_dir(dir.path()), std::vector<std::string>{"taken"});
    EXPECT_EQ(testing::list_dir(dir / "taken"), std::vector<std::string>{"inside"});
  }
}

}  // namespace
}  // namespace tidemark
