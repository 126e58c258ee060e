#include "logging/thread.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "logging/panic.h"

namespace tidemark {
namespace {

// The body may own move-only things; done() turns true only once the body
// has ended, whichever way, and on_end then sees it true.
TEST(Thread, DoneOnceTheBodyEndedHoweverItEnded) {
  struct Case {
    const char* name;
    bool throws;
  };
  for (const Case& c : {Case{"returns", false}, Case{"throws", true}}) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    std::atomic<bool> released{false};
    auto owned = std::make_unique<int>(7);
    std::atomic<int> seen{0};
    std::atomic<bool> done_at_end{false};
    Thread* self = nullptr;
    Thread t(
        std::nullopt,
        [owned = std::move(owned), &released, &seen, throws = c.throws] {
          while (!released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          seen = *owned;
          if (throws) throw std::runtime_error("boom");
        },
        [&] { done_at_end = self->done(); });
    self = &t;
    EXPECT_FALSE(t.done());
    released.store(true);
    EXPECT_EQ(t.join(), !c.throws);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(t.done());
    EXPECT_TRUE(done_at_end.load());
    EXPECT_EQ(seen.load(), 7);
  }
}

// What the body owns is released on the thread before done() turns true.
TEST(Thread, BodyIsDestroyedBeforeDone) {
  struct Flag {
    std::atomic<bool>* destroyed;
    ~Flag() { destroyed->store(true); }
  };
  std::atomic<bool> destroyed{false};
  std::atomic<bool> destroyed_when_done{false};
  Thread* self = nullptr;
  std::atomic<bool> go{false};
  Thread t(
      std::nullopt,
      [flag = std::make_unique<Flag>(&destroyed), &go] {
        while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      [&] { destroyed_when_done = self->done() && destroyed.load(); });
  self = &t;
  go.store(true);
  EXPECT_TRUE(t.join());
  EXPECT_TRUE(destroyed_when_done.load());
}

// A panic on a thread reaches its owner: join() reports it and the owner
// decides; an owner that drops the thread without asking ends the program,
// and one that asked, or whose thread returned, does not.
TEST(Thread, APanicNobodyJoinedIsFatalWhenTheThreadGoes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Thread t("worker", [] { panic("disk on fire"); });
        while (!t.done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      ::testing::ExitedWithCode(101),
      "thread 'worker' panicked at 'disk on fire'.*thread 'worker' panicked and nobody joined it");
  EXPECT_EXIT({ Thread t(std::nullopt, [] { throw std::runtime_error("lost"); }); }, ::testing::ExitedWithCode(101),
              "thread '<unnamed>' panicked and nobody joined it");

  ::testing::internal::CaptureStderr();
  {
    Thread asked("worker", [] { panic("disk on fire"); });
    EXPECT_FALSE(asked.join());
    Thread returned("worker", [] {});
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("nobody joined"), std::string::npos);
}

// A process confined to some cores (taskset, CPUAffinity=) counts those,
// not the machine's.
TEST(UsableCores, CountsTheCoresTheThreadMayRunOn) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(usable_cores(), static_cast<unsigned>(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  // On a thread of its own, so that the test's own affinity stays as it was.
  unsigned confined = 0;
  std::thread([&] {
    if (::sched_setaffinity(0, sizeof one, &one) == 0) confined = usable_cores();
  }).join();
  EXPECT_EQ(confined, 1u);
}

// A background thread lowers its own priority only: the others keep theirs,
// and a thread it starts inherits its.
TEST(LowerThreadPriority, RaisesTheNiceValueOfTheCallingThreadOnly) {
  const auto nice_of = [](pid_t tid) {
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  };
  const int before = nice_of(::gettid());
  int lowered = 0, inherited = 0;
  std::thread([&] {
    lower_thread_priority(5);
    lowered = nice_of(::gettid());
    std::thread([&] { inherited = nice_of(::gettid()); }).join();
  }).join();
  EXPECT_EQ(lowered, std::min(19, before + 5));
  EXPECT_EQ(inherited, lowered);
  EXPECT_EQ(nice_of(::gettid()), before);
}

}  // namespace
}  // namespace tidemark
