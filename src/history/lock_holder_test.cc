#include "history/lock_holder.h"

#include <sys/sysmacros.h>

#include <gtest/gtest.h>

namespace tidemark {
namespace {

// Lines as the kernel writes them: a POSIX lock, a flock held, one waited for.
constexpr std::string_view kLocks =
    "1: POSIX  ADVISORY  WRITE 700 08:01:99 0 EOF\n"
    "2: FLOCK  ADVISORY  WRITE 4242 fd:01:1310722 0 EOF\n"
    "2: -> FLOCK  ADVISORY  WRITE 4343 fd:01:1310722 0 EOF\n"
    "3: FLOCK  ADVISORY  READ 77 08:01:13107 0 EOF\n";

TEST(LockHolder, FindsTheHolderOfAFlockNotAWaiterNorAPosixLock) {
  struct Case {
    dev_t dev;
    ino_t ino;
    std::optional<pid_t> holder;
  };
  const Case cases[] = {
      {makedev(0xfd, 0x01), 1310722, 4242},       {makedev(0x08, 0x01), 13107, 77},
      {makedev(0x08, 0x01), 99, std::nullopt},    // a POSIX lock, not a flock
      {makedev(0x08, 0x01), 1310, std::nullopt},  // a prefix of an inode is not the inode
      {makedev(0x08, 0x02), 13107, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(flock_holder(kLocks, c.dev, c.ino), c.holder) << c.ino;
  }
  EXPECT_EQ(flock_holders(kLocks), (std::vector<pid_t>{4242, 77}));
  EXPECT_EQ(flock_holders(""), std::vector<pid_t>{});
}

}  // namespace
}  // namespace tidemark
