#pragma once
// FileSig watches the working directory for control files ("rotate",
// "quit"). Its thread checks every name once a second; a file it finds is
// given one more second to be written, read, deleted and reported over the
// control channel as (name, contents). A file that cannot be deleted is
// reported once and then no longer watched. A FIFO, socket or device under
// a watched name is never opened, so nothing can block the thread: it is
// reported once with a Warn and left alone while it stays.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filesig/channel.h"
#include "logging/periodic_thread.h"

namespace tidemark {

class FileSig {
 public:
  /// Watches `names`, in order, and reports through `tx`. No thread runs
  /// until start().
  FileSig(ControlSender tx, std::vector<std::string> names);
  /// Stops the thread if it runs, ignoring how it ended.
  ~FileSig();
  FileSig(const FileSig&) = delete;
  FileSig& operator=(const FileSig&) = delete;

  /// Removes stale control files, then starts the thread. Returns the error
  /// text when a stale file cannot be removed (the thread is not started).
  std::optional<std::string> start();

  /// Tells the thread to end and waits for it; a thread that failed is a panic.
  void stop();

 private:
  ControlSender tx_;
  std::vector<std::string> names_;
  std::unique_ptr<PeriodicThread> watcher_;  // set by start(), cleared by stop()
};

}  // namespace tidemark
