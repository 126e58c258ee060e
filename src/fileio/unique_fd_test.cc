#include "fileio/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace tidemark {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// However it is handed on, a descriptor is closed exactly once: a number
// that the system reuses afterwards is never closed by a stale owner.
TEST(UniqueFd, ClosesOnceWhicheverWayItEnds) {
  const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), raw);
    UniqueFd third;
    third = std::move(second);
    EXPECT_EQ(third.close(), 0);
    EXPECT_FALSE(is_open(raw));
    EXPECT_EQ(third.close(), 0);  // owns nothing any more

    // The number comes back for the next open; no owner above closes it.
    const int reused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(reused, raw);
  }
  EXPECT_TRUE(is_open(raw));
  UniqueFd{raw}.reset();  // the temporary owns it now and closes it
  EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, ReleaseGivesUpWithoutClosingAndResetClosesTheOld) {
  const int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  UniqueFd fd(a);
  fd.reset(b);
  EXPECT_FALSE(is_open(a));
  EXPECT_EQ(fd.release(), b);
  EXPECT_TRUE(is_open(b));
  EXPECT_EQ(::close(b), 0);
}

}  // namespace
}  // namespace tidemark
