#pragma once
// Compresses what it is given into one xz stream (LZMA2, CRC64) written to a
// file, for the generators of benchmark histories. The dictionary is always
// preset 6's 8 MiB, so that decoding needs the memory the recorder's files
// need whatever the speed chosen. Any failure ends the program with status 1
// and a line "PROGRAM: what failed" on standard error.

#include <lzma.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tidemark::bench {

class XzFile {
 public:
  /// `preset`: the speed (0 fastest … 6 the recorder's); `threads`: 0 for
  /// the single-threaded encoder, else the multithreaded one with that many.
  XzFile(const char* program, const std::string& path, uint32_t preset, uint32_t threads = 0)
      : program_(program), out_(std::fopen(path.c_str(), "wb")), threads_(threads) {
    if (out_ == nullptr) fail("cannot create " + path);
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, preset)) fail("lzma_lzma_preset failed");
    opt.dict_size = 8u << 20;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (threads == 0) {
      if (lzma_stream_encoder(&strm_, filters, LZMA_CHECK_CRC64) != LZMA_OK) fail("lzma_stream_encoder failed");
    } else {
      lzma_mt mt{};
      mt.threads = threads;
      mt.block_size = uint64_t{1} << 30;  // blocks end where end_block() says, as the recorder's do
      mt.filters = filters;
      mt.check = LZMA_CHECK_CRC64;
      if (lzma_stream_encoder_mt(&strm_, &mt) != LZMA_OK) fail("lzma_stream_encoder_mt failed");
    }
  }
  ~XzFile() {
    lzma_end(&strm_);
    if (out_ != nullptr) std::fclose(out_);
  }
  XzFile(const XzFile&) = delete;
  XzFile& operator=(const XzFile&) = delete;

  void write(const std::string& data) { code(data, LZMA_RUN); }
  /// Ends the current xz block here (at a record boundary, as the recorder
  /// does every few MiB).
  void end_block() { code({}, threads_ > 0 ? LZMA_FULL_BARRIER : LZMA_FULL_FLUSH); }
  void finish() {
    code({}, LZMA_FINISH);
    if (std::fclose(out_) != 0) fail("cannot write the output");
    out_ = nullptr;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    std::fprintf(stderr, "%s: %s\n", program_, what.c_str());
    std::exit(1);
  }
  void code(const std::string& data, lzma_action action) {
    strm_.next_in = reinterpret_cast<const uint8_t*>(data.data());
    strm_.avail_in = data.size();
    for (;;) {
      uint8_t buf[1 << 16];
      strm_.next_out = buf;
      strm_.avail_out = sizeof buf;
      const lzma_ret ret = lzma_code(&strm_, action);
      const size_t n = sizeof buf - strm_.avail_out;
      if (std::fwrite(buf, 1, n, out_) != n) fail("cannot write the output");
      if (ret == LZMA_STREAM_END) return;
      if (ret != LZMA_OK) fail("xz compression failed");
      if (action == LZMA_RUN && strm_.avail_in == 0) return;
    }
  }

  const char* program_;
  FILE* out_;
  const uint32_t threads_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
};

}  // namespace tidemark::bench
