/*
 * Backs the sampling loop with the system's clocks: wall time, which can be set back or forward,
 * and steady time, which never goes back and so suits measuring spans.
 */
#include "loop_clock.h"

#include <thread>

#include "logging/panic.h"

namespace tidemark {
namespace {

class SystemClock final : public LoopClock {
 public:
  std::timespec wall() override {
    std::timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
  }
  Instant monotonic() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

LoopClock& system_loop_clock() {
  static SystemClock clock;
  return clock;
}

double seconds_since_epoch(const std::timespec& ts) {
  if (ts.tv_sec < 0) TM_PANIC("the system clock is earlier than 1970-01-01");
  // {1, 500000000} gives 1.5; at present-day values a double resolves about 0.24 microseconds.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace tidemark
