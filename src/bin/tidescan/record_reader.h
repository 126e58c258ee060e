#pragma once
// The records of one history file: the file read 8192 bytes at a time, an xz
// stream decoder with its own 8192-byte input buffer, and a MessagePack
// record decoder on the decompressed bytes. Records are read strictly in
// order, one at a time. Read ahead (the default), the file is decompressed
// on a thread of its own a little ahead of the decoder (see read_ahead.h);
// read directly, everything happens on the caller's thread, which suits
// reading only the first record. Everything is released together: the
// thread stopped and joined, the decoder ended, the buffers freed, the file
// closed.
//
// A recorder's uncompressed work file ("….msgpack_") can be opened as plain
// MessagePack instead: its records are read up to the end of the file as it
// is at that moment, so a record still being written ends it.

#include <memory>
#include <string>

#include "history/file_source.h"
#include "history/history_format.h"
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
  /// The same for an uncompressed work file: no xz decoder.
  static Opened open_plain(const std::string& path, Mode mode = Mode::kReadAhead);

  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  /// The next record, or an error: the end of the stream after the last
  /// record, damaged or truncated data, bytes that are not a record. Callers
  /// stop at the first error.
  DecodeResult next() { return decoder_.decode_msgpack(); }

 private:
  RecordReader(int fd, bool plain, Mode mode)
      : file_(fd),
        xz_(plain ? nullptr : std::make_unique<XzSource>(file_)),
        ahead_(mode == Mode::kReadAhead ? std::make_unique<ReadAhead>(source()) : nullptr),
        decoder_(ahead_ ? static_cast<ByteSource&>(*ahead_) : source()) {}

  /// The bytes to decode: the file's own, or those of its xz stream.
  ByteSource& source() { return xz_ ? static_cast<ByteSource&>(*xz_) : file_; }

  FileSource file_;
  std::unique_ptr<XzSource> xz_;      // none for a work file
  std::unique_ptr<ReadAhead> ahead_;  // stopped before xz_ and file_ go
  RecordDecoder decoder_;
};

struct RecordReader::Opened {
  std::unique_ptr<RecordReader> reader;
  std::string error;  // set when reader is empty
};

inline RecordReader::Opened RecordReader::open(const std::string& path, Mode mode) {
  std::string error;
  const int fd = FileSource::open_fd(path, error);
  if (fd < 0) return {nullptr, std::move(error)};
  return {std::unique_ptr<RecordReader>(new RecordReader(fd, false, mode)), {}};
}

inline RecordReader::Opened RecordReader::open_plain(const std::string& path, Mode mode) {
  std::string error;
  const int fd = FileSource::open_fd(path, error);
  if (fd < 0) return {nullptr, std::move(error)};
  return {std::unique_ptr<RecordReader>(new RecordReader(fd, true, mode)), {}};
}

}  // namespace tidemark::scan
