// libFuzzer target for the record decoder. Every input is decoded twice,
// once read in pieces of 8192 bytes and once byte by byte; both must give the
// same records and the same final error. Each record must survive a round
// trip through its MessagePack form, its JSON form must be UTF-8 without raw
// control bytes, and its debug form is built.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "record/codec.h"
#include "text/utf8.h"

namespace {

class MemorySource : public tidemark::ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size, size_t piece) : data_(data), size_(size), piece_(piece) {}
  size_t read(char* buf, size_t size) override {
    size_t n = size < piece_ ? size : piece_;
    if (n > size_ - pos_) n = size_ - pos_;
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(data_[pos_ + i]);
    pos_ += n;
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t piece_;
  size_t pos_ = 0;
};

void check(bool ok) {
  if (!ok) std::abort();
}

/// The MessagePack forms of the records of the input, then the final error.
std::vector<std::string> decode_all(const uint8_t* data, size_t size, size_t piece) {
  MemorySource source(data, size, piece);
  tidemark::RecordDecoder decoder(source);
  std::vector<std::string> out;
  for (;;) {
    tidemark::DecodeResult r = decoder.decode_msgpack();
    if (!r.record) {
      check(!r.error.empty());
      // Values that fit no kind are skipped; any other error ends the stream.
      if (r.error == "data did not match any variant of untagged enum Record") {
        out.push_back(r.error);
        continue;
      }
      out.push_back(r.error);
      return out;
    }
    std::string bytes = tidemark::encode_msgpack(*r.record);
    MemorySource again(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 8192);
    tidemark::RecordDecoder redecoder(again);
    tidemark::DecodeResult back = redecoder.decode_msgpack();
    check(back.record.has_value() && tidemark::encode_msgpack(*back.record) == bytes);
    // JSON lines are UTF-8 without raw control bytes.
    const std::string json = tidemark::encode_json(*r.record);
    check(tidemark::is_valid_utf8(json));
    for (char c : json) check(static_cast<unsigned char>(c) >= 0x20);
    check(!tidemark::debug_string(*r.record).empty());
    out.push_back(std::move(bytes));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check(decode_all(data, size, 8192) == decode_all(data, size, 1));
  return 0;
}
