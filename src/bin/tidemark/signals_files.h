#pragma once
// One open signals file with base name B: the uncompressed work file B + "_",
// which always holds every byte written so far, and the xz writer of the
// compressed work file B + ".xz_". close_files() ends the xz stream and gives
// the compressed file its final name B + ".xz", or, when that rename fails,
// makes the uncompressed copy the finished file B.
//
// A close is durable before anything is removed: the finished file's data is
// synced before its rename, the directory after it, and only then does the
// work file go. While a file is open, start_periodic_sync() keeps the work
// file synced about once a period on a thread of its own.
//
// The work file is created new (never over an existing entry, never through
// a symbolic link) and holds an exclusive lock (flock) from its creation until
// it is removed: the start-up repair of another process leaves a locked work
// file alone.
//
// Every failure other than that one rename is fatal; whatever is on disk then
// stays for the repair at the next start.
//
// The sampling loop writes each pass with write(). (The start-up repair
// writes through a RecoveryFile of its own.)

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "output_file.h"
#include "periodic_sync.h"
#include "xz_writer.h"

namespace tidemark {

struct SignalsFiles {
  std::string base;                      // B
  OutputFile work;                       // B + "_"
  std::unique_ptr<XzWriter> xz;          // B + ".xz_"
  std::unique_ptr<PeriodicSync> sync{};  // of `work`, once started

  /// Writes one batch of bytes completely to the work file, then hands the
  /// same bytes to the xz writer. Ends the program when a periodic sync failed.
  void write(std::string_view bytes) {
    if (sync) sync->check();
    work.write(bytes);
    xz->write(bytes);
  }

  void start_periodic_sync(std::chrono::milliseconds period) { sync = std::make_unique<PeriodicSync>(work, period); }
};

/// Creates B + "_" (new, locked) and B + ".xz_" and starts the xz stream.
/// B + ".xz_" is new too unless `xz_mode` is kReplace (a fixed file name,
/// whose cut-short compressed copy of a crashed run is emptied).
SignalsFiles open_and_init_files(const std::string& base, OpenMode xz_mode = OpenMode::kNew);

/// Ends and syncs the xz stream, then renames B + ".xz_" to B + ".xz"
/// (replacing a file of that name), syncs the directory and removes B + "_";
/// if that rename fails, syncs B + "_" and renames it to B instead, and keeps
/// B + ".xz_". The work file is closed (and its lock released) last.
void close_files(SignalsFiles files);

}  // namespace tidemark
