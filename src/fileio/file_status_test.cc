#include "fileio/file_status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/process.h"

namespace tidemark {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(FileStatus, NamesTheFileANameLeadsToAndReadsAtAnOffset) {
  TempDir dir;
  write_file(dir / "f", "0123456789");
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("f", (dir / "link").c_str()), 0);

  const auto f = status_of(dir / "f");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->regular);
  EXPECT_EQ(f->size, 10);
  EXPECT_GT(f->mtime_ns, 0);
  const auto link = status_of(dir / "link");  // followed
  ASSERT_TRUE(link);
  EXPECT_EQ(link->ino, f->ino);
  EXPECT_EQ(link->dev, f->dev);
  const auto sub = status_of(dir / "sub");
  ASSERT_TRUE(sub);
  EXPECT_FALSE(sub->regular);
  EXPECT_FALSE(status_of(dir / "missing"));

  UniqueFd fd = open_for_reading(dir / "f");
  ASSERT_TRUE(fd);
  const auto by_fd = status_of_fd(fd.get());
  ASSERT_TRUE(by_fd);
  EXPECT_EQ(by_fd->ino, f->ino);
  char buf[8];
  EXPECT_EQ(read_at(fd.get(), buf, 4, 6), 4);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(read_at(fd.get(), buf, 4, 10), 0);  // the end
  EXPECT_FALSE(open_for_reading(dir / "missing"));
  EXPECT_LT(read_at(-1, buf, 1, 0), 0);
}

}  // namespace
}  // namespace tidemark
