/*
 * Decodes one xz stream pulled from another byte source. FailOnceSource::read() wraps a subclass's
 * decode() and remembers its first failure; XzSource::decode() refills its input buffer when that
 * is empty and runs liblzma until some output appears or the stream ends.
 */
#include "reader/xz_source.h"

#include <stdexcept>
#include <string>

#include "logging/panic.h"

namespace tidemark::reader {

std::string xz_error_text(lzma_ret ret) {
  switch (ret) {
    case LZMA_FORMAT_ERROR: return "not in xz format";
    case LZMA_DATA_ERROR: return "xz data is corrupt";
    case LZMA_BUF_ERROR: return std::string(kXzTruncated);
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "xz memory limit reached";
    case LZMA_OPTIONS_ERROR: return "unsupported xz options";
    default: return "xz decoder error " + std::to_string(static_cast<int>(ret));
  }
}

XzSource::XzSource(ByteSource& input) : input_(input), in_(new uint8_t[kInputSize]) {
  const lzma_ret ret = lzma_stream_decoder(&strm_, UINT64_MAX, 0);
  if (ret != LZMA_OK) TM_PANIC("failed to set up the xz decoder: {}", xz_error_text(ret));
}

XzSource::~XzSource() { lzma_end(&strm_); }

void XzSource::refill() {
  const size_t n = input_.read(reinterpret_cast<char*>(in_.get()), kInputSize);
  strm_.next_in = in_.get();
  strm_.avail_in = n;
  // A read of 0 bytes means the input is over; decode() then stops refilling.
  input_ended_ = n == 0;
}

size_t FailOnceSource::read(char* buf, size_t size) {
  if (!error_.empty()) throw std::runtime_error(error_);
  try {
    return decode(buf, size);
  } catch (const std::exception& e) {
    // Stored before the rethrow, so a later read() fails up front and never re-enters the broken
    // decoder.
    error_ = e.what();
    throw;
  }
}

size_t XzSource::decode(char* buf, size_t size) {
  if (stream_ended_ || size == 0) return 0;
  strm_.next_out = reinterpret_cast<uint8_t*>(buf);
  strm_.avail_out = size;
  while (strm_.avail_out == size) {
    if (strm_.avail_in == 0 && !input_ended_) refill();
    // LZMA_FINISH tells liblzma that no more input will come, so a stream without its end yields
    // an error.
    const lzma_ret ret = lzma_code(&strm_, input_ended_ ? LZMA_FINISH : LZMA_RUN);
    if (ret == LZMA_STREAM_END) {
      stream_ended_ = true;
      break;
    }
    if (ret != LZMA_OK) throw std::runtime_error(xz_error_text(ret));
  }
  return size - strm_.avail_out;
}

}  // namespace tidemark::reader
