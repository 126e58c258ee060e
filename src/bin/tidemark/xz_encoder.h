#pragma once
// One xz stream written into a file it owns: liblzma's easy encoder, preset 6,
// check CRC64, with an output buffer of 32 KiB that goes to the file whenever
// it is full. Nothing forces output out before finish(), which ends the stream,
// syncs the file's data to the device and closes it. Every failure names the
// path and is fatal.

#include <lzma.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "output_file.h"

namespace tidemark {

class XzEncoder {
 public:
  /// Creates (or empties, see OpenMode) `path` and starts the encoder.
  explicit XzEncoder(std::string path, OpenMode mode = OpenMode::kReplace);
  /// Releases the encoder; a stream that was not finished stays cut short.
  ~XzEncoder();
  XzEncoder(const XzEncoder&) = delete;
  XzEncoder& operator=(const XzEncoder&) = delete;

  /// Compresses `bytes` into the stream.
  void write(std::string_view bytes);
  /// Ends the stream, writes the rest of it, syncs and closes the file.
  void finish();

  const std::string& path() const { return file_.path(); }

 private:
  void code(lzma_action action);
  void flush_output();

  OutputFile file_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
  std::array<uint8_t, 32 * 1024> out_{};
};

}  // namespace tidemark
