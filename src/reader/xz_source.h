#pragma once
// The decompressed bytes of one xz stream read from another byte source (a
// history file): liblzma's stream decoder with no memory limit and no flags
// (exactly one stream, its integrity check verified), fed through an input
// buffer of 8192 bytes. Bytes after the end of the stream are never read.
// The caller keeps the source alive as long as this one.

#include <lzma.h>

#include <memory>
#include <string>
#include <string_view>

#include "record/codec.h"

namespace tidemark::reader {

/// The error of a stream that ends before its end marker.
inline constexpr std::string_view kXzTruncated = "xz stream is truncated";

/// The reader's words for a failure of liblzma's decoders.
std::string xz_error_text(lzma_ret ret);

/// A decoder's byte source whose first failure is final: every read after
/// it throws the same error (a decoder is not used again once it failed).
class FailOnceSource : public ByteSource {
 public:
  size_t read(char* buf, size_t size) final;

 protected:
  /// As read(); throws std::runtime_error when the bytes cannot be had.
  virtual size_t decode(char* buf, size_t size) = 0;

 private:
  std::string error_;  // set after the first failure
};

class XzSource final : public FailOnceSource {
 public:
  static constexpr size_t kInputSize = 8192;

  /// Sets up the decoder; a decoder that cannot be set up is fatal.
  explicit XzSource(ByteSource& input);
  ~XzSource() override;
  XzSource(const XzSource&) = delete;
  XzSource& operator=(const XzSource&) = delete;

  // read(): decompressed bytes; 0 after the end of the stream. Throws
  // std::runtime_error for data that is not xz, damaged or cut short, and
  // for input that cannot be read; every later call throws the same.

 private:
  size_t decode(char* buf, size_t size) override;
  void refill();

  ByteSource& input_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
  std::unique_ptr<uint8_t[]> in_;
  bool input_ended_ = false;
  bool stream_ended_ = false;
};

}  // namespace tidemark::reader
