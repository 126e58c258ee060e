/*
 * Runs the file helpers against real files, directories, symbolic links and a pipe in a temporary
 * directory. The read and write tests push through more data than one system call is likely to
 * move, compare the result byte for byte, and then provoke an error the kernel is sure to give, to
 * check the errno that comes back. The descriptors are raw ints, so the tests close them by hand.
 */
#include "fileio/fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "support/process.h"

namespace tidemark {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(ReadToEnd, ReadsPastOneBufferAndReportsAFailure) {
  TempDir dir;
  std::string data;
  // Counting numbers make each stretch of the text different, so a chunk lost, repeated or swapped
  // would show in the comparison. The loop ends at exactly 30000 bytes, with "6221," as the last
  // piece.
  for (int i = 0; data.size() < 30000; ++i) data += std::to_string(i) + ",";
  write_file(dir / "f", data);
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);

  const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Text already in the string must survive, since read_to_end appends.
  std::string out = "kept:";
  EXPECT_EQ(read_to_end(fd, out), 0);
  ::close(fd);
  EXPECT_EQ(out, "kept:" + data);

  // A directory can be opened for reading, but read(2) on it fails with EISDIR, which gives a read
  // error without special set-up.
  const int dir_fd = ::open((dir / "sub").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  out.clear();
  EXPECT_EQ(read_to_end(dir_fd, out), EISDIR);
  ::close(dir_fd);
  EXPECT_EQ(out, "");
}

TEST(PathExists, AnyEntryTakesTheName) {
  TempDir dir;
  write_file(dir / "file", "");
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  // The link's target does not exist, so a check that followed links would call this name free.
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_TRUE(path_exists(dir / "file"));
  EXPECT_TRUE(path_exists(dir / "sub"));
  EXPECT_TRUE(path_exists(dir / "dangling"));
  EXPECT_FALSE(path_exists(dir / "nowhere"));
  // A regular file stands where a directory is needed, so the lookup fails and the name counts as
  // absent.
  EXPECT_FALSE(path_exists(dir / "file/below"));
}

TEST(WriteAll, GoesOnAfterShortWritesAndReportsAFailure) {
  // A pipe takes far less than this at once, so the writes come back short.
  std::string data;
  for (int i = 0; data.size() < 1 << 20; ++i) data += std::to_string(i) + ",";
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string got;
  // The pipe must be drained while write_all runs: with no reader it would fill up and the write
  // would block for good.
  std::thread reader([&] { read_to_end(fds[0], got); });
  // An EXPECT lets the test go on to the join after a failure; returning with the thread unjoined
  // would end the program.
  EXPECT_EQ(write_all(fds[1], data), 0);
  ::close(fds[1]);
  // read_to_end returns at the end of the file, which the pipe reports once its write end is
  // closed, so the close has to come before this join.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, data);

  TempDir dir;
  write_file(dir / "f", "x");
  const int read_only = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  EXPECT_EQ(write_all(read_only, "y"), EBADF);
  ::close(read_only);
}

}  // namespace
}  // namespace tidemark
