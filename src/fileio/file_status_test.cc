/*
 * Exercises the file calls against real files, links and descriptors in a temporary directory.
 * Failures are checked through errno or the returned error number, since callers build their
 * messages from these.
 */
#include "fileio/file_status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "fileio/fileio.h"
#include "support/process.h"

namespace tidemark {
namespace {

using testing::TempDir;
using testing::write_file;

// A file, a directory, a link to the file, a dangling link and a missing
// name, each asked through the name (following links or not) and, where it
// opens, through its descriptor.
TEST(FileStatus, SaysWhatANameIsWithAndWithoutFollowingLinks) {
  // The link targets are relative names, which the system resolves from the directory that holds
  // the link, so "f" means the file made here.
  TempDir dir;
  write_file(dir / "f", "12345");
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("f", (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink("gone", (dir / "dangling").c_str()), 0);

  struct Case {
    // `followed_type` is compared only when the name leads somewhere; for the dangling link it
    // stays 0 and unused.
    const char* name;
    bool followed_exists;
    mode_t followed_type;
    mode_t link_type;
  };
  for (const Case& c : {Case{"f", true, S_IFREG, S_IFREG}, Case{"d", true, S_IFDIR, S_IFDIR},
                        Case{"link", true, S_IFREG, S_IFLNK}, Case{"dangling", false, 0, S_IFLNK}}) {
    SCOPED_TRACE(c.name);
    const auto followed = file_status(dir / c.name);
    ASSERT_EQ(followed.has_value(), c.followed_exists);
    if (followed) {
      EXPECT_EQ(followed->st_mode & S_IFMT, c.followed_type);
    }
    const auto link = link_status(dir / c.name);
    // Even the dangling link has a status of its own, because lstat does not look at the target.
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->st_mode & S_IFMT, c.link_type);
  }
  // Cleared first, so that the ENOENT seen below must come from this call.
  errno = 0;
  EXPECT_FALSE(file_status(dir / "missing"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(link_status(dir / "missing"));

  const UniqueFd fd = open_file(dir / "link", O_RDONLY);
  ASSERT_TRUE(fd);
  // O_CLOEXEC was not among the flags passed: open_file() adds it.
  EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  const auto by_fd = file_status(fd.get());
  ASSERT_TRUE(by_fd);
  EXPECT_EQ(by_fd->st_size, 5);
  // The same inode shows that opening the link reached the file itself.
  EXPECT_EQ(by_fd->st_ino, file_status(dir / "f")->st_ino);
  EXPECT_FALSE(file_status(-1));

  EXPECT_EQ(real_path(dir / "link"), real_path(dir / "f"));
  EXPECT_EQ(real_path(dir / "f")->back(), 'f');
  EXPECT_FALSE(real_path(dir / "dangling"));
  EXPECT_EQ(check_access(dir / "d", W_OK | X_OK), 0);
  EXPECT_EQ(check_access(dir / "missing", R_OK), ENOENT);
}

// The flags must reach open(2) unchanged: O_NOFOLLOW refuses a symbolic link with ELOOP, and
// O_EXCL refuses an existing name with EEXIST.
TEST(OpenFile, RefusesWhatTheFlagsRefuseWithErrno) {
  TempDir dir;
  write_file(dir / "f", "x");
  ASSERT_EQ(::symlink("f", (dir / "link").c_str()), 0);
  errno = 0;
  EXPECT_FALSE(open_file(dir / "link", O_RDONLY | O_NOFOLLOW));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(open_file(dir / "f", O_WRONLY | O_CREAT | O_EXCL, 0600));
  EXPECT_EQ(errno, EEXIST);
  const UniqueFd created = open_file(dir / "new", O_WRONLY | O_CREAT | O_EXCL, 0640);
  ASSERT_TRUE(created);
  // The umask can be read only by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The expected mode follows the umask in force: with 022 it stays 0640, with 077 it becomes
  // 0600.
  EXPECT_EQ(file_status(created.get())->st_mode & 0777, 0640 & ~mask);
}

// The bare calls beside them: 0, or the errno for the caller to word.
TEST(RemoveNameAndSyncData, GiveTheErrno) {
  TempDir dir;
  write_file(dir / "f", "x");
  EXPECT_EQ(remove_name(dir / "f"), 0);
  // The name went with the first call, so the second one gives ENOENT.
  EXPECT_EQ(remove_name(dir / "f"), ENOENT);
  const UniqueFd fd = open_file(dir / "g", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(fd);
  EXPECT_EQ(sync_data(fd.get()), 0);
  EXPECT_EQ(sync_data(-1), EBADF);
}

TEST(FileStatus, ReadsAtAnOffset) {
  testing::TempDir dir;
  testing::write_file(dir / "f", "0123456789");
  const UniqueFd fd = open_file(dir / "f", O_RDONLY);
  ASSERT_TRUE(fd);
  char buf[8];
  // Four bytes from offset 6 of a ten-byte file are exactly its last four; offset 10 is the end
  // and gives 0.
  EXPECT_EQ(read_at(fd.get(), buf, 4, 6), 4);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(read_at(fd.get(), buf, 4, 10), 0);  // the end
  EXPECT_LT(read_at(-1, buf, 1, 0), 0);
}

}  // namespace
}  // namespace tidemark
