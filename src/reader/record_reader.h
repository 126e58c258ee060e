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
// A finished file can be opened at one of its xz blocks (open_from_block):
// the stream is then decoded from that block on, which gives the same records
// as the whole stream from the first one that starts in that block, when the
// block starts at a record boundary (every block of the recorder's does; see
// block_scan.h for which blocks of other files do).
//
// A recorder's uncompressed work file ("….msgpack_") can be opened as plain
// MessagePack instead: its records are read up to the end of the file as it
// is at that moment, so a record still being written ends it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fileio/unique_fd.h"
#include "history/file_source.h"
#include "reader/read_ahead.h"
#include "reader/xz_blocks.h"
#include "reader/xz_source.h"
#include "record/codec.h"

namespace tidemark::reader {

/// How the bytes of a file hold its records.
enum class Encoding {
  kXz,     // one xz stream: a finished history file
  kPlain,  // plain MessagePack: a recorder's work file
};

/// The one rule for work files: a run that shows the whole window reads a
/// recorder's work file ("….msgpack_") plainly, up to its last complete
/// record; every other file, and every file of any other run, as xz (a work
/// file read so gives no first record and is passed over).
Encoding encoding_of(std::string_view path, bool whole_window);

/// True when reading `path` ended with `error` because the file is being
/// written: the compressed stream of a file being written ("….xz_") is cut
/// at the last block its encoder wrote out. That is its normal state.
bool cut_while_written(std::string_view path, std::string_view error);

class RecordReader {
 public:
  enum class Mode { kReadAhead, kDirect };

  struct Opened;
  /// Opens `path` and sets up the decoding chain for `encoding`; read ahead,
  /// the thread starts decompressing at once. A file that cannot be opened
  /// gives no reader and the system's error text; a decoder that cannot be
  /// set up is fatal.
  static Opened open(const std::string& path, Encoding encoding = Encoding::kXz, Mode mode = Mode::kReadAhead);
  /// Opens the finished file `path`, whose blocks read_xz_blocks() gave as
  /// `blocks`, to read from block `first` to the end of its stream (nothing
  /// when `first` is past the last block); read ahead, its blocks are
  /// decoded on every core (ParallelBlockSource), those before
  /// `expected_end` ahead of time.
  static Opened open_from_block(const std::string& path, const XzBlocks& blocks, size_t first,
                                Mode mode = Mode::kReadAhead, size_t expected_end = SIZE_MAX);

  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  /// The next record, or an error: the end of the stream after the last
  /// record, damaged or truncated data, bytes that are not MessagePack.
  /// Callers stop at the first error. A whole value that fits no record
  /// kind is passed over and counted (skipped()): the records after it are
  /// read, and it is never taken for a record of another kind.
  DecodeResult next() {
    for (;;) {
      DecodeResult r = decoder_.decode_msgpack();
      if (!r.unfit) return r;
      ++skipped_;
    }
  }

  /// The values passed over so far because they fit no record kind.
  uint64_t skipped() const { return skipped_; }

  /// True once the file being read has no name left: the recorder removed
  /// a work file that it had finished.
  bool removed() const;

 private:
  /// `from_block`: the blocks of the file and the first to read, or none
  /// to read the whole stream.
  struct BlockStart {
    const XzBlocks* blocks;
    size_t first;
    size_t expected_end;
  };
  RecordReader(UniqueFd fd, Encoding encoding, Mode mode, BlockStart from_block);

  std::unique_ptr<ByteSource> decompressor(Encoding encoding, Mode mode, BlockStart from_block);
  /// Where in the whole stream the bytes to decode start.
  static uint64_t first_offset(BlockStart from_block);
  /// The bytes to decode: the file's own, or those of its xz stream.
  ByteSource& source() { return xz_ ? *xz_ : file_; }

  FileSource file_;
  std::unique_ptr<ByteSource> xz_;    // none for a work file
  std::unique_ptr<ReadAhead> ahead_;  // stopped before xz_ and file_ go
  RecordDecoder decoder_;
  uint64_t skipped_ = 0;
};

struct RecordReader::Opened {
  std::unique_ptr<RecordReader> reader;
  std::string error;  // set when reader is empty
};

/// The first record of `path` read as `encoding`, directly (only the first
/// record is wanted: no read-ahead thread). `opened` is false when the file
/// could not be opened, `result.error` then the system's text; else
/// `result` is the first decode: the record, or why there is none.
struct FirstRecord {
  bool opened = false;
  DecodeResult result;
};
FirstRecord read_first_record(const std::string& path, Encoding encoding);

}  // namespace tidemark::reader
