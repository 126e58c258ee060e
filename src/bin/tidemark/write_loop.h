#pragma once
// The sampling loop. About 100 times a second it reads every signal, turns
// what changed into records and appends their encoding to the current
// signals file: one write to each of the file's two outputs per pass. Every
// file starts with a header and a forced snapshot of all signals and ends
// with a forced snapshot and a footer. A file is closed, and the next one
// opened, on a "rotate" request, once it holds 100000000 bytes, or after
// 86400 seconds; a "quit" request, the Ctrl-C flag or the region watch's flag
// closes the file the same way and ends the loop. With a fixed file name there is one file and no
// rotation. A file closed for rotation is finished (its xz stream ended,
// renamed, its work file removed) on a thread of its own while the next file
// is written; the loop returns only after every file is finished. The work
// file of the open file is synced about once a second, off this thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "filesig/channel.h"
#include "loop_clock.h"
#include "loop_observer.h"
#include "output_format.h"
#include "qellibsh/libsh.h"

namespace tidemark {

/// What the loop takes from its surroundings; tests replace the clock and
/// shrink the limits.
struct LoopSettings {
  LoopClock* clock = &system_loop_clock();
  std::string history_dir;                            // empty: history_dir()
  uint64_t max_bytes = 100000000;                     // close once this many bytes are written
  std::chrono::seconds max_age{86400};                // close once the file is older
  std::chrono::milliseconds sync_period{1000};        // how often the work file is synced
  LoopObserver* observer = nullptr;                   // told of files, passes and the stop
  const std::atomic<bool>* region_changed = nullptr;  // when set, a stop request too
};

/// Samples the items and records them until a stop request; returns after
/// the last file is closed.
void write_loop(std::vector<qellibsh::LibShItem> items, const std::optional<std::string>& filename, OutputFormat format,
                bool disable_aggregation, const std::atomic<bool>& ctrl_c, const ControlReceiver& control,
                const LoopSettings& settings);

}  // namespace tidemark
