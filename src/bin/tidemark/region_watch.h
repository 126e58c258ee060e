#pragma once
// RegionWatch notices, on a thread of its own, that the shared region the
// recorder maps is no longer the one under its name: the publisher removed
// it, or restarted and created a new one. The mapping then shows values
// that nobody updates any more. Once a second the name is looked up; on a
// change the watch logs an Error and raises its own flag, changed(), which
// the sampling loop takes as a stop request of its own: it closes its file
// the normal way (closing snapshot, footer, final name); main then ends with a failure status and a supervisor restarts
// the recorder on the new region. The sampling thread never waits for it. A panic on the watch's thread is fatal when
// the watch goes.

#include <atomic>
#include <chrono>
#include <string>

#include "logging/periodic_thread.h"
#include "qellibsh/shm_linux.h"

namespace tidemark {

class RegionWatch {
 public:
  /// Watches the name "/" + `name`, which led to `mapped` when it was
  /// opened; raises changed() when it no longer does. Checks every `period`.
  RegionWatch(std::string name, qellibsh::ShmIdentity mapped,
              std::chrono::milliseconds period = std::chrono::seconds(1));
  /// Stops the thread and waits for it (at most one check).
  ~RegionWatch();
  RegionWatch(const RegionWatch&) = delete;
  RegionWatch& operator=(const RegionWatch&) = delete;

  /// True once the region was found removed or replaced; the sampling loop
  /// polls it as a stop request.
  bool changed() const { return changed_.load(); }
  const std::atomic<bool>& changed_flag() const { return changed_; }

 private:
  /// One look at the name; false (the watch ends) once it changed.
  bool check(const std::string& name, qellibsh::ShmIdentity mapped);

  std::atomic<bool> changed_{false};  // set by the thread, read by any
  PeriodicThread thread_;             // last: starts after changed_ exists
};

}  // namespace tidemark
