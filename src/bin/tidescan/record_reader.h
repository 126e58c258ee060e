#pragma once
// The records of one history file: the file behind an 8192-byte read buffer,
// an xz stream decoder with its own 8192-byte input buffer, and a MessagePack
// record decoder on the decompressed bytes. Records are read strictly in
// order, one at a time. Read ahead (the default), the file is decompressed
// on a thread of its own a little ahead of the decoder (see read_ahead.h);
// read directly, everything happens on the caller's thread, which suits
// reading only the first record. Everything is released together: the
// thread stopped and joined, the decoder ended, the buffers freed, the file
// closed.

#include <memory>
#include <string>

#include "buffered_file.h"
#include "read_ahead.h"
#include "record/codec.h"
#include "xz_source.h"

namespace tidemark::scan {

class RecordReader {
 public:
  enum class Mode { kReadAhead, kDirect };

  struct Opened;
  /// Opens `path` and sets up the decoding chain; read ahead, the thread
  /// starts decompressing at once. A file that cannot be opened gives no
  /// reader and the system's error text; a decoder that cannot be set up is
  /// fatal.
  static Opened open(const std::string& path, Mode mode = Mode::kReadAhead);

  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  /// The next record, or an error: the end of the stream after the last
  /// record, damaged or truncated data, bytes that are not a record. Callers
  /// stop at the first error.
  DecodeResult next() { return decoder_.decode_msgpack(); }

 private:
  RecordReader(int fd, Mode mode)
      : file_(fd),
        xz_(file_),
        ahead_(mode == Mode::kReadAhead ? std::make_unique<ReadAhead>(xz_) : nullptr),
        decoder_(ahead_ ? static_cast<ByteSource&>(*ahead_) : xz_) {}

  BufferedFile file_;
  XzSource xz_;
  std::unique_ptr<ReadAhead> ahead_;  // stopped before xz_ and file_ go
  RecordDecoder decoder_;
};

struct RecordReader::Opened {
  std::unique_ptr<RecordReader> reader;
  std::string error;  // set when reader is empty
};

inline RecordReader::Opened RecordReader::open(const std::string& path, Mode mode) {
  std::string error;
  const int fd = BufferedFile::open_fd(path, error);
  if (fd < 0) return {nullptr, std::move(error)};
  return {std::unique_ptr<RecordReader>(new RecordReader(fd, mode)), {}};
}

}  // namespace tidemark::scan
