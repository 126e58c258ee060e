#pragma once
// RegionWatch notices, on a thread of its own, that the shared region the
// recorder maps is no longer the one under its name: the publisher removed
// it, or restarted and created a new one. The mapping then shows values
// that nobody updates any more. Once a second the name is looked up; on a
// change the watch logs an Error and sets the stop flag, so the sampling
// loop closes its file the normal way (closing snapshot, footer, final
// name); main then ends with a failure status and a supervisor restarts the
// recorder on the new region. The sampling thread never waits for it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "logging/thread.h"
#include "qellibsh/shm_linux.h"

namespace tidemark {

class RegionWatch {
 public:
  /// Watches the name "/" + `name`, which led to `mapped` when it was
  /// opened; sets `stop` when it no longer does. Checks every `period`.
  RegionWatch(std::string name, qellibsh::ShmIdentity mapped,
              std::shared_ptr<std::atomic<bool>> stop,
              std::chrono::milliseconds period = std::chrono::seconds(1));
  /// Stops the thread and waits for it (at most one check).
  ~RegionWatch();
  RegionWatch(const RegionWatch&) = delete;
  RegionWatch& operator=(const RegionWatch&) = delete;

  /// True once the region was found removed or replaced.
  bool changed() const { return changed_.load(); }

 private:
  void run(const std::string& name, qellibsh::ShmIdentity mapped,
           std::chrono::milliseconds period);

  std::shared_ptr<std::atomic<bool>> stop_;
  std::atomic<bool> changed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = true;  // guarded by mu_
  std::unique_ptr<Thread> thread_;
};

}  // namespace tidemark
