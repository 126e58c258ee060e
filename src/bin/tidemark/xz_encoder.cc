/*
 * Compresses bytes into one xz stream through a single lzma_stream whose output side always points
 * into out_. write() and finish() set the input side and choose an action, code() repeats
 * lzma_code until that action is complete, and flush_output() empties the buffer into the file.
 * finish() must be the last call, since it ends the stream and closes the file.
 */
#include "xz_encoder.h"

#include <utility>

#include "logging/panic.h"

namespace tidemark {
namespace {

const char* lzma_error(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR: return "cannot allocate memory";
    case LZMA_MEMLIMIT_ERROR: return "memory usage limit reached";
    case LZMA_OPTIONS_ERROR: return "unsupported options";
    case LZMA_UNSUPPORTED_CHECK: return "unsupported integrity check";
    case LZMA_DATA_ERROR: return "data error";
    case LZMA_BUF_ERROR: return "no progress possible";
    case LZMA_PROG_ERROR: return "programming error";
    default: return "unknown error";
  }
}

}  // namespace

XzEncoder::XzEncoder(std::string path, OpenMode mode, size_t block_bytes)
    : file_(std::move(path), mode), block_bytes_(block_bytes) {
  const lzma_ret ret = lzma_easy_encoder(&strm_, 6, LZMA_CHECK_CRC64);
  if (ret != LZMA_OK) {
    TM_PANIC("failed to start xz encoder for {}: {} ({})", file_.path(), lzma_error(ret), static_cast<int>(ret));
  }
  strm_.next_out = out_.data();
  strm_.avail_out = out_.size();
}

XzEncoder::~XzEncoder() { lzma_end(&strm_); }

void XzEncoder::write(std::string_view bytes) {
  if (bytes.empty()) return;
  strm_.next_in = reinterpret_cast<const uint8_t*>(bytes.data());
  strm_.avail_in = bytes.size();
  code(LZMA_RUN);
  in_block_ += bytes.size();
  // A write is never split: with 4 MiB blocks, writes of 3 MiB and 2 MiB make one block of 5 MiB.
  if (in_block_ >= block_bytes_) {
    code(LZMA_FULL_FLUSH);
    in_block_ = 0;
  }
}

void XzEncoder::finish() {
  strm_.next_in = nullptr;
  strm_.avail_in = 0;
  code(LZMA_FINISH);
  // code() writes out only full buffers, so the tail of the stream is still in out_ and must reach
  // the file before the sync.
  flush_output();
  file_.sync();
  file_.close();
}

// Runs the encoder until it has taken all input (LZMA_RUN), ended the block
// (LZMA_FULL_FLUSH) or ended the stream (LZMA_FINISH), writing the output
// buffer out each time it fills.
void XzEncoder::code(lzma_action action) {
  for (;;) {
    const lzma_ret ret = lzma_code(&strm_, action);
    if (ret != LZMA_OK && ret != LZMA_STREAM_END) {
      TM_PANIC("failed to compress into {}: {} ({})", file_.path(), lzma_error(ret), static_cast<int>(ret));
    }
    if (strm_.avail_out == 0) flush_output();
    // LZMA_RUN never reports LZMA_STREAM_END, so its end shows only in the input being used up.
    if (action == LZMA_RUN ? strm_.avail_in == 0 : ret == LZMA_STREAM_END) return;
  }
}

void XzEncoder::flush_output() {
  const size_t n = out_.size() - strm_.avail_out;
  if (n > 0) file_.write({reinterpret_cast<const char*>(out_.data()), n});
  strm_.next_out = out_.data();
  strm_.avail_out = out_.size();
}

}  // namespace tidemark
