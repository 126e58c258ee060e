#pragma once
// Closes a rotated signals file on a thread of its own, so that the sampling
// loop goes on with the next file while the xz stream of the old one is
// finished, renamed and its work file removed (close_files). One close runs
// at a time: starting another, or wait(), first waits for the one before.
// A close that fails is fatal for the program: check() and wait() end it.

#include <memory>

#include "logging/thread.h"
#include "signals_files.h"

namespace tidemark {

class BackgroundClose {
 public:
  BackgroundClose() = default;
  /// Waits for a close still running; ends the program when it failed.
  ~BackgroundClose();
  BackgroundClose(const BackgroundClose&) = delete;
  BackgroundClose& operator=(const BackgroundClose&) = delete;

  void start(SignalsFiles files);
  /// Cheap; ends the program when a finished close failed.
  void check();
  /// Waits until no close runs; ends the program when one failed.
  void wait();

 private:
  std::unique_ptr<Thread> thread_;  // the close under way or finished, not yet waited for
};

}  // namespace tidemark
