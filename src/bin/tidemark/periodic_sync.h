#pragma once
// Keeps the work file of an open signals file on the device while it grows:
// a thread of its own syncs the file's data about once a period (and, the
// first time, the directory that holds its new name), so that a power loss
// loses at most about one period of records. The writer never waits for a
// sync; it only learns through check() that one failed.
//
// The syncer owns a duplicate of the file's descriptor, so the file may be
// closed while it runs. A failed sync ends the syncer; check() and stop()
// then end the program with the path and the system error.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "fileio/unique_fd.h"
#include "logging/periodic_thread.h"

namespace tidemark {

class OutputFile;

class PeriodicSync {
 public:
  /// Starts syncing `file` (which must be open) every `period`.
  PeriodicSync(const OutputFile& file, std::chrono::milliseconds period);
  /// Stops the thread; a failure it met is ignored here.
  ~PeriodicSync();
  PeriodicSync(const PeriodicSync&) = delete;
  PeriodicSync& operator=(const PeriodicSync&) = delete;

  /// Cheap; ends the program when a sync failed.
  void check() const;
  /// Stops the thread; ends the program when a sync failed or the thread
  /// panicked.
  void stop();

 private:
  /// One sync; false (the syncer ends) when it failed.
  bool sync_once();
  void halt();

  const std::string path_;
  const std::string dir_;
  UniqueFd fd_;
  bool dir_synced_ = false;  // used by the thread only

  std::atomic<bool> failed_{false};
  std::string error_;  // written by the thread before failed_ is set, read after

  std::unique_ptr<PeriodicThread> thread_;  // reset by halt()
};

}  // namespace tidemark
