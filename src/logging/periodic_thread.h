#pragma once
// A thread that does one piece of work (a tick) once every period until it
// is stopped or the tick says it is finished: the shape of every watcher
// and syncer of the recorder. Between ticks the thread waits on a condition
// variable, so stop() returns after at most the tick under way, never after
// a whole period.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "logging/thread.h"

namespace tidemark {

class PeriodicThread {
 public:
  /// Returns false when the thread has nothing more to do (it then ends).
  using Tick = std::function<bool()>;
  /// Whether the first tick comes as the thread starts or after one period.
  enum class First { kTick, kWait };

  /// Starts the thread. `at_end`, when given, runs on the thread once the
  /// ticks are over, however they ended but a panic.
  PeriodicThread(std::optional<std::string> name, std::chrono::milliseconds period, First first, Tick tick,
                 ThreadBody at_end = {});
  /// stop(), ignoring how the thread ended.
  ~PeriodicThread();
  PeriodicThread(const PeriodicThread&) = delete;
  PeriodicThread& operator=(const PeriodicThread&) = delete;

  /// Asks the thread to end and waits for it. Returns false when it ended
  /// through a panic or an exception. Calls after the first return the same.
  bool stop();

  /// True once the thread has ended (the tick said so, or it failed).
  bool done() const noexcept { return thread_.done(); }

 private:
  void run(Tick& tick, ThreadBody& at_end);
  /// Waits one period; true when stop() was called meanwhile.
  bool wait_stopped();

  const std::chrono::milliseconds period_;
  const First first_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;          // guarded by mu_
  std::optional<bool> joined_ok_;  // used by the owner's thread only
  Thread thread_;                  // last: starts after the fields above exist
};

}  // namespace tidemark
