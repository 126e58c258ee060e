#pragma once
// One open signals file with base name B: the uncompressed work file B + "_",
// which always holds every byte written so far, and the xz writer of the
// compressed work file B + ".xz_". close_files() ends the xz stream and gives
// the compressed file its final name B + ".xz", or, when that rename fails,
// makes the uncompressed copy the finished file B.
//
// Every failure other than that one rename is fatal; whatever is on disk then
// stays for the repair at the next start.
//
// The sampling loop writes each pass with write(); the start-up repair writes
// recovered records to `xz` alone and leaves the work file empty.

#include <memory>
#include <string>
#include <string_view>

#include "output_file.h"
#include "xz_writer.h"

namespace tidemark {

struct SignalsFiles {
  std::string base;              // B
  OutputFile work;               // B + "_"
  std::unique_ptr<XzWriter> xz;  // B + ".xz_"

  /// Writes one batch of bytes completely to the work file, then hands the
  /// same bytes to the xz writer.
  void write(std::string_view bytes) {
    work.write(bytes);
    xz->write(bytes);
  }
};

/// Creates (or empties) B + "_" and B + ".xz_" and starts the xz stream.
SignalsFiles open_and_init_files(const std::string& base);

/// Closes the work file, ends the xz stream, then renames B + ".xz_" to
/// B + ".xz" (replacing a file of that name) and removes B + "_"; if that
/// rename fails, renames B + "_" to B instead and keeps B + ".xz_".
void close_files(SignalsFiles files);

}  // namespace tidemark
