#pragma once
// Byte forms of a record: MessagePack (history files, both programs), compact
// JSON ("jsons" files and the reader's output) and the debug text form of
// trace log lines.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "record/record.h"

namespace tidemark {

/// Appends the MessagePack form of `r` to `out`.
void encode_msgpack(const Record& r, std::string& out);
std::string encode_msgpack(const Record& r);

/// Appends the compact JSON form of `r` to `out`, without a line feed.
void encode_json(const Record& r, std::string& out);
std::string encode_json(const Record& r);

/// Appends `s` as a JSON string (quoted, escaped as in encode_json).
void append_json_string(std::string& out, std::string_view s);
/// Appends `n` as in encode_json: an integer, or a float in its JSON form.
void append_json_num(std::string& out, const RecordNum& n);

/// Debug text form, e.g. Footer(FooterRecord { type_: "footer", t: 2.5 }).
std::string debug_string(const Record& r);

/// A pull source of bytes, such as a file or an xz decoder.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  /// Reads up to `size` bytes into `buf`; returns how many, 0 at the end of
  /// the stream. Throws std::runtime_error when the bytes cannot be read.
  virtual size_t read(char* buf, size_t size) = 0;
};

/// The record that `bytes` hold as one whole MessagePack value and nothing
/// after it; nothing when they hold anything else.
std::optional<Record> decode_msgpack_value(std::string_view bytes);

/// The error of a stream that ended cleanly after its last record.
inline constexpr std::string_view kEndOfStream = "end of stream";

/// Result of decoding: a record, or the reason there is none.
struct DecodeResult {
  std::optional<Record> record;
  std::string error;  // set when record is empty
  /// A whole value was read that fits no record kind: the stream stands
  /// after it, and the next call reads on.
  bool unfit = false;

  /// No record because the stream ended cleanly, not through damage.
  bool at_end() const { return !record && error == kEndOfStream; }
};

/// Decodes records one at a time from the front of a byte stream. It holds at
/// most the bytes of one record beyond what it has returned, plus one read of
/// 8192 bytes. After a stream error (end of stream, cut value, bad bytes, a
/// failed read) every later call returns that error again; after a value
/// that fits no record kind the stream is positioned after that value.
/// The source must outlive the decoder.
class RecordDecoder {
 public:
  /// `first_offset`: where in the whole stream the source's first byte
  /// stands, for the byte offsets of errors (a stream read from the middle).
  explicit RecordDecoder(ByteSource& source, uint64_t first_offset = 0);
  ~RecordDecoder();
  RecordDecoder(const RecordDecoder&) = delete;
  RecordDecoder& operator=(const RecordDecoder&) = delete;

  /// `decode_msgpack`: the next record, or an error for the end of the stream,
  /// a value cut short, bytes that are not MessagePack, a read failure of the
  /// source, or "data did not match any variant of untagged enum Record".
  DecodeResult decode_msgpack();

  /// The stream offset just after the last whole value decoded: after an
  /// error, where the value that failed starts.
  uint64_t offset() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tidemark
