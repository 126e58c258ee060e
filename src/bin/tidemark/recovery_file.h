#pragma once
// The file that the start-up repair writes the recovered records of one
// unfinished file to, under a base name B of its own: an xz stream written
// to B + ".xz_" (on the writer's thread, see xz_writer.h) and, once it is
// ended and synced, renamed to B + ".xz". Like a recorder's file it has the
// work file B + "_", which stays empty: it goes once the compressed file has
// its name, together with whatever an earlier, interrupted repair left there.
//
// finish() makes the file durable before it removes anything: the stream's
// data is synced before the rename, the directory after it. Every failure
// is fatal and leaves what is on disk for the next start; nothing here
// touches the file being repaired.

#include <string>
#include <string_view>

#include "xz_writer.h"

namespace tidemark {

class RecoveryFile {
 public:
  /// Creates B + "_" and B + ".xz_" anew (what an earlier repair left under
  /// these names is removed first, never emptied: a hard link there stays
  /// as it was) and starts the xz stream.
  explicit RecoveryFile(std::string base);
  RecoveryFile(const RecoveryFile&) = delete;
  RecoveryFile& operator=(const RecoveryFile&) = delete;

  /// Hands recovered bytes to the xz stream.
  void write(std::string_view bytes) { xz_.write(bytes); }

  /// Ends and syncs the xz stream, renames B + ".xz_" to B + ".xz"
  /// (replacing a file of that name), syncs the directory and removes B + "_".
  void finish();

 private:
  const std::string base_;
  XzWriter xz_;
};

}  // namespace tidemark
