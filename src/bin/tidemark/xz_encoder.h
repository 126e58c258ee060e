#pragma once
// One xz stream written into a file it owns: liblzma's easy encoder, preset 6,
// check CRC64, with an output buffer of 32 KiB that goes to the file whenever
// it is full. The stream is cut into independent xz blocks at record
// boundaries: every write() ends at one, and the write that brings the
// current block to `block_bytes` uncompressed bytes or more ends the block
// (LZMA_FULL_FLUSH), so that a reader can start decoding at any block (see
// reader/xz_blocks.h). The file stays one ordinary .xz stream. Nothing else
// forces output out before finish(), which ends the stream, syncs the file's
// data to the device and closes it. Every failure names the path and is fatal.

#include <lzma.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "output_file.h"

namespace tidemark {

class XzEncoder {
 public:
  /// Uncompressed bytes after which the next record boundary ends a block.
  /// On the simulator's records at preset 6 (bench/blocks/) 4 MiB blocks make
  /// the file 0.8 % larger than one block does (8 MiB: 0.3 %, 1 MiB: 2.8 %)
  /// and take less encoder CPU, not more (its match finder searches less
  /// history); a reader then decodes at most 4 MiB before its first record.
  static constexpr size_t kBlockBytes = 4 * 1024 * 1024;

  /// Creates (or empties, see OpenMode) `path` and starts the encoder.
  explicit XzEncoder(std::string path, OpenMode mode = OpenMode::kReplace, size_t block_bytes = kBlockBytes);
  /// Releases the encoder; a stream that was not finished stays cut short.
  ~XzEncoder();
  XzEncoder(const XzEncoder&) = delete;
  XzEncoder& operator=(const XzEncoder&) = delete;

  /// Compresses `bytes` into the stream; they end at a record boundary.
  /// Ends the current block when it holds `block_bytes` or more.
  void write(std::string_view bytes);
  /// Ends the stream, writes the rest of it, syncs and closes the file.
  void finish();

  const std::string& path() const { return file_.path(); }

 private:
  void code(lzma_action action);
  void flush_output();

  OutputFile file_;
  const size_t block_bytes_;
  size_t in_block_ = 0;  // uncompressed bytes in the current block
  lzma_stream strm_ = LZMA_STREAM_INIT;
  std::array<uint8_t, 32 * 1024> out_{};
};

}  // namespace tidemark
