#include "logging/periodic_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "logging/panic.h"

namespace tidemark {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// stop() comes back at once, never after a whole period, and the first tick
// comes at the start or only after a period.
TEST(PeriodicThread, StopsWithoutWaitingOutThePeriod) {
  struct Case {
    PeriodicThread::First first;
    int ticks;
  };
  for (const Case& c : {Case{PeriodicThread::First::kTick, 1}, Case{PeriodicThread::First::kWait, 0}}) {
    std::atomic<int> ticks{0};
    std::atomic<bool> ended{false};
    PeriodicThread t(
        "tick", 1h, c.first, [&] { return ++ticks, true; }, [&] { ended = true; });
    if (c.ticks > 0) {
      while (ticks.load() == 0) std::this_thread::sleep_for(1ms);
    }
    const auto before = Clock::now();
    EXPECT_TRUE(t.stop());
    EXPECT_LT(Clock::now() - before, 10s);
    EXPECT_EQ(ticks.load(), c.ticks);
    EXPECT_TRUE(ended.load());
    EXPECT_TRUE(t.done());
    EXPECT_TRUE(t.stop());  // a second stop() says the same
  }
}

// A tick that says it is finished ends the thread by itself; one that
// panics ends it too, and stop() reports the failure.
TEST(PeriodicThread, EndsWhenTheTickSaysSoOrFails) {
  struct Case {
    const char* name;
    bool panics;
  };
  for (const Case& c : {Case{"finished", false}, Case{"panics", true}}) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    std::atomic<int> ticks{0};
    std::atomic<bool> ended{false};
    PeriodicThread t(
        "tick", 1ms, PeriodicThread::First::kWait,
        [&, panics = c.panics] {
          if (++ticks < 3) return true;
          if (panics) panic("tick failed");
          return false;
        },
        [&] { ended = true; });
    while (!t.done()) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ticks.load(), 3);
    EXPECT_EQ(t.stop(), !c.panics);
    EXPECT_EQ(ended.load(), !c.panics);
    ::testing::internal::GetCapturedStderr();
  }
}

}  // namespace
}  // namespace tidemark
