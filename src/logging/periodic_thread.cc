/*
 * Runs a tick repeatedly on an owned thread, pausing a period between calls. stop() sets a flag
 * under the mutex, wakes the pause and joins; the result is kept for later calls, the destructor's
 * included.
 */
#include "logging/periodic_thread.h"

#include <utility>

namespace tidemark {

PeriodicThread::PeriodicThread(std::optional<std::string> name, std::chrono::milliseconds period, First first,
                               Tick tick, ThreadBody at_end)
    : period_(period),
      first_(first),
      thread_(std::move(name),
              [this, tick = std::move(tick), at_end = std::move(at_end)]() mutable { run(tick, at_end); }) {}

PeriodicThread::~PeriodicThread() { stop(); }

bool PeriodicThread::stop() {
  if (!joined_ok_) {
    {
      // Under the lock, the flag cannot change between the waiter's check and its sleep, which
      // would lose the wakeup.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    joined_ok_ = thread_.join();
  }
  return *joined_ok_;
}

bool PeriodicThread::wait_stopped() {
  std::unique_lock lock(mu_);
  // On timeout this returns the flag, normally false; a flag already set returns true without
  // sleeping.
  return cv_.wait_for(lock, period_, [this] { return stopping_; });
}

void PeriodicThread::run(Tick& tick, ThreadBody& at_end) {
  if (first_ == First::kWait && wait_stopped()) {
    at_end();
    return;
  }
  // A false tick ends the loop without another wait; a throwing one skips at_end.
  while (tick() && !wait_stopped()) {}
  at_end();
}

}  // namespace tidemark
