// Streaming record decoder: msgpack-cxx's parser pulls bytes from the source
// in pieces of kReadSize and reports one value at a time to a ValueTreeBuilder;
// the finished value is then matched against the record kinds. The parser
// keeps only the bytes it has not consumed yet: at most one partial scalar
// of the current value plus one read.

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "record/codec.h"
#include "record/record_fit.h"
#include "record/value_tree.h"

namespace tidemark {
namespace {

constexpr size_t kReadSize = 8192;
constexpr size_t kInitialBuffer = 4 * kReadSize;

/// The parser never hands out references into its buffer, so nothing needs
/// to keep an old buffer alive.
struct NoBufferHook {
  void operator()(char*) const {}
};

class StreamParser : public msgpack::parser<StreamParser, NoBufferHook> {
 public:
  StreamParser() : parser(hook_, kInitialBuffer) {}
  ValueTreeBuilder& visitor() { return builder_; }
  bool referenced() const { return false; }
  void set_referenced(bool) {}

 private:
  static inline NoBufferHook hook_;
  ValueTreeBuilder builder_;
};

}  // namespace

struct RecordDecoder::Impl {
  Impl(ByteSource& s, uint64_t first_offset) : source(s), offset(first_offset) {}

  ByteSource& source;
  StreamParser parser;
  uint64_t offset = 0;       // stream offset of the value being decoded
  std::string stream_error;  // set after the first stream error; the stream is unusable then

  DecodeResult fail(std::string message) {
    stream_error = std::move(message);
    return {std::nullopt, stream_error};
  }

  /// Explains a stream error that the value's events reported.
  std::string parse_failure() {
    std::string msg = parser.visitor().error();
    if (msg == ValueTreeBuilder::kBadMarker && parser.nonparsed_size() > 0) {
      const auto byte = static_cast<unsigned char>(*parser.nonparsed_buffer());
      msg += fmt::format(" 0x{:02x} at byte {} of the stream", byte, offset + parser.parsed_size());
    }
    return msg;
  }

  /// Reads the next piece; false with the error set at the end or on failure.
  bool refill(std::string& error) {
    parser.reserve_buffer(kReadSize);
    size_t n = 0;
    try {
      n = source.read(parser.buffer(), std::min(parser.buffer_capacity(), kReadSize));
    } catch (const std::exception& e) {
      error = fmt::format("cannot read the stream: {}", e.what());
      return false;
    }
    if (n == 0) {
      const bool started = parser.parsed_size() != 0 || parser.nonparsed_size() != 0;
      error = started ? fmt::format("stream ends inside a MessagePack value that starts at byte {}", offset)
                      : std::string(kEndOfStream);
      return false;
    }
    parser.buffer_consumed(n);
    return true;
  }

  DecodeResult next() {
    if (!stream_error.empty()) return {std::nullopt, stream_error};
    parser.visitor().init();
    for (;;) {
      bool complete = false;
      try {
        complete = parser.next();
      } catch (const std::exception& e) {
        return fail(fmt::format("bad MessagePack value at byte {}: {}", offset, e.what()));
      }
      if (!parser.visitor().error().empty()) return fail(parse_failure());
      if (complete) break;
      std::string error;
      if (!refill(error)) return fail(std::move(error));
    }
    offset += parser.parsed_size();
    std::optional<Record> record = fit_record(parser.visitor());
    // A completed value leaves the parser ready for the next one; reset()
    // also clears the parser's state after a top-level empty array16/32.
    parser.reset();
    if (!record) return {std::nullopt, "data did not match any variant of untagged enum Record", true};
    return {std::move(record), {}};
  }
};

std::optional<Record> decode_msgpack_value(std::string_view bytes) {
  ValueTreeBuilder builder;
  builder.init();
  size_t used = 0;
  try {
    if (!msgpack::parse(bytes.data(), bytes.size(), used, builder)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (used != bytes.size() || !builder.error().empty()) return std::nullopt;
  return fit_record(builder);
}

RecordDecoder::RecordDecoder(ByteSource& source, uint64_t first_offset)
    : impl_(std::make_unique<Impl>(source, first_offset)) {}
RecordDecoder::~RecordDecoder() = default;

DecodeResult RecordDecoder::decode_msgpack() { return impl_->next(); }

uint64_t RecordDecoder::offset() const { return impl_->offset; }

}  // namespace tidemark
