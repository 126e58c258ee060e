#pragma once
// What the sampling loop reports to whoever watches it from outside (the
// service manager, the heartbeat log line): each file it opens, each pass it
// completes, and the moment it begins to close for good. Called on the
// sampling thread; an observer must return quickly.

#include <cstddef>
#include <cstdint>
#include <string>

#include "loop_clock.h"

namespace tidemark {

class LoopObserver {
 public:
  virtual ~LoopObserver() = default;
  /// A file with base name `base` was opened (the first one, or the next one
  /// after a rotation).
  virtual void file_opened(const std::string& base, LoopClock::Instant now) = 0;
  /// A pass was sampled and written: `records` records in this pass, the open
  /// file holds `file_bytes` bytes.
  virtual void pass_done(LoopClock::Instant now, size_t records, uint64_t file_bytes) = 0;
  /// The loop stops: it closes its last file now.
  virtual void closing() = 0;
};

}  // namespace tidemark
