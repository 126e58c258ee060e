#pragma once
// The records of one history file: the file behind an 8192-byte read buffer,
// an xz stream decoder with its own 8192-byte input buffer, and a MessagePack
// record decoder on the decompressed bytes. Records are read strictly in
// order, one at a time. Everything is released together: the decoder
// ended, the buffers freed, the file closed.

#include <memory>
#include <string>

#include "buffered_file.h"
#include "record/codec.h"
#include "xz_source.h"

namespace tidemark::scan {

class RecordReader {
 public:
  struct Opened;
  /// Opens `path` and sets up the decoding chain without reading anything.
  /// A file that cannot be opened gives no reader and the system's error
  /// text; a decoder that cannot be set up is fatal.
  static Opened open(const std::string& path);

  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  /// The next record, or an error: the end of the stream after the last
  /// record, damaged or truncated data, bytes that are not a record. Callers
  /// stop at the first error.
  DecodeResult next() { return decoder_.decode_msgpack(); }

 private:
  explicit RecordReader(int fd) : file_(fd), xz_(file_), decoder_(xz_) {}

  BufferedFile file_;
  XzSource xz_;
  RecordDecoder decoder_;
};

struct RecordReader::Opened {
  std::unique_ptr<RecordReader> reader;
  std::string error;  // set when reader is empty
};

inline RecordReader::Opened RecordReader::open(const std::string& path) {
  std::string error;
  const int fd = BufferedFile::open_fd(path, error);
  if (fd < 0) return {nullptr, std::move(error)};
  return {std::unique_ptr<RecordReader>(new RecordReader(fd)), {}};
}

}  // namespace tidemark::scan
