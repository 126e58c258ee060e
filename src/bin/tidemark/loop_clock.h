#pragma once
// The clocks and the sleep of the sampling loop, behind one interface so that
// tests can run the loop on a made-up time line.

#include <chrono>
#include <ctime>

namespace tidemark {

class LoopClock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~LoopClock() = default;
  /// The system (wall) clock.
  virtual std::timespec wall() = 0;
  /// The monotonic clock.
  virtual Instant monotonic() = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
};

/// The real clocks and sleep.
LoopClock& system_loop_clock();

/// Seconds since 1970-01-01 00:00:00 UTC with the fraction of the second;
/// fatal when the clock is earlier than 1970.
double seconds_since_epoch(const std::timespec& ts);

}  // namespace tidemark
