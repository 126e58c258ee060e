#include "finished_file_check.h"

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "history/file_source.h"
#include "record/codec.h"

namespace tidemark {
namespace {

/// The decompressed bytes of the one xz stream in `input`; throws
/// std::runtime_error for data that is not xz, damaged or cut short.
class XzStreamSource final : public ByteSource {
 public:
  explicit XzStreamSource(ByteSource& input) : input_(input) {
    if (lzma_stream_decoder(&strm_, UINT64_MAX, 0) != LZMA_OK) {
      throw std::runtime_error("cannot set up the xz decoder");
    }
  }
  ~XzStreamSource() override { lzma_end(&strm_); }
  XzStreamSource(const XzStreamSource&) = delete;
  XzStreamSource& operator=(const XzStreamSource&) = delete;

  size_t read(char* buf, size_t size) override {
    if (ended_ || size == 0) return 0;
    strm_.next_out = reinterpret_cast<uint8_t*>(buf);
    strm_.avail_out = size;
    while (strm_.avail_out == size) {
      if (strm_.avail_in == 0 && !input_ended_) {
        const size_t n = input_.read(reinterpret_cast<char*>(in_.data()), in_.size());
        strm_.next_in = in_.data();
        strm_.avail_in = n;
        input_ended_ = n == 0;
      }
      const lzma_ret ret = lzma_code(&strm_, input_ended_ ? LZMA_FINISH : LZMA_RUN);
      if (ret == LZMA_STREAM_END) {
        ended_ = true;
        break;
      }
      if (ret != LZMA_OK) {
        throw std::runtime_error(ret == LZMA_BUF_ERROR ? "the xz stream is cut short"
                                                       : "the xz data is damaged or not xz");
      }
    }
    return size - strm_.avail_out;
  }

  bool ended() const { return ended_; }

 private:
  ByteSource& input_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
  std::array<uint8_t, 8192> in_{};
  bool input_ended_ = false;
  bool ended_ = false;
};

}  // namespace

FinishedFileCheck check_finished_file(const std::string& path) {
  FinishedFileCheck out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    out.error = std::strerror(errno);
    return out;
  }
  FileSource file(fd, "failed to read " + path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    out.error = "it is not a regular file";
    return out;
  }
  try {
    XzStreamSource xz(file);
    RecordDecoder decoder(xz);
    // Counted as the repair copies them: a value that fits no kind is passed over.
    for (DecodeResult r = decoder.decode_msgpack(); r.record || r.unfit; r = decoder.decode_msgpack()) {
      if (r.record) ++out.records;
    }
    // The records may end before the stream does (damage in a record): the
    // stream is still read to its end for its checks.
    std::array<char, 8192> rest;
    while (xz.read(rest.data(), rest.size()) > 0) {
    }
    out.complete = xz.ended();
    if (!out.complete) out.error = "the xz stream is cut short";
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

}  // namespace tidemark
