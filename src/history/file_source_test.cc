/*
 * Checks FileSource on real files: the bytes and the running count it delivers, and the text of
 * the exception when a read fails. Descriptors come from open_file and are moved into the source,
 * which closes them.
 */
#include "history/file_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "fileio/file_status.h"
#include "support/process.h"

namespace tidemark {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(FileSource, MissingFileGivesTheSystemText) {
  TempDir dir;
  EXPECT_FALSE(open_file(dir / "missing", O_RDONLY));
  // Relies on open_file leaving the errno of the failed open in place.
  EXPECT_STREQ(std::strerror(errno), "No such file or directory");
}

TEST(FileSource, DeliversTheFileAsAskedAndCountsIt) {
  TempDir dir;
  const std::string data(20000, 'x');
  write_file(dir / "f", data);
  FileSource file(open_file(dir / "f", O_RDONLY));
  std::string got;
  char buf[8192];
  // The 20000 bytes need at least three reads, such as 8192, 8192 and 3616; the 0 that follows
  // ends the loop.
  while (const size_t n = file.read(buf, sizeof buf)) {
    got.append(buf, n);
    EXPECT_EQ(file.bytes_read(), got.size());
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(file.read(buf, sizeof buf), 0u);  // stays at the end
}

// The text of a failed read is what the reader's and the repair's logs show.
TEST(FileSource, FailedReadSaysWhatFailed) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  const struct {
    std::optional<std::string> what_failed;
    std::string text;
  } cases[] = {
      {std::nullopt, "read failed: Is a directory"},
      {"failed to read " + (dir / "sub"), "failed to read " + (dir / "sub") + ": Is a directory"},
  };
  for (const auto& c : cases) {
    // Opening a directory succeeds, so the error appears only at the read, where the exception is
    // wanted.
    UniqueFd fd = open_file(dir / "sub", O_RDONLY);
    ASSERT_TRUE(fd) << std::strerror(errno);
    // Without a text of its own the case uses the constructor's default argument, so that wording
    // is tested too.
    const auto file = c.what_failed ? std::make_unique<FileSource>(std::move(fd), *c.what_failed)
                                    : std::make_unique<FileSource>(std::move(fd));
    char buf[16];
    try {
      file->read(buf, sizeof buf);
      // Reached only if read() did not throw; otherwise the test would pass without having checked
      // anything.
      ADD_FAILURE() << "a directory was read";
    } catch (const std::system_error& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

}  // namespace
}  // namespace tidemark
