#pragma once
// The records a recorder appends to its work file ("….msgpack_"), read as
// the file grows: each read() opens the file by its name again, reads on
// from the end of the last whole record taken (8 MB at a time) up to the
// last whole record written by then, and hands every record over in order.
// A long stretch (the first read of a long work file) is decoded on a
// thread of its own, a few MB ahead of the caller, who takes the records
// meanwhile: the same records, on two cores.
// A record still being written waits for the next read(). The file is known
// by its device and inode: once the name leads elsewhere, or nowhere (the
// recorder finished the file and removed it), nothing more is read.
//
// A whole value that fits no record kind is handed over as it is
// (DecodeResult::unfit), and the records after it are read on; bytes that
// are no MessagePack end the reading for good (damage()).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "record/codec.h"

namespace tidemark::reader {

class AppendedRecords {
 public:
  /// The work file `path` that is the file `dev`/`ino`; nothing read yet.
  /// A read of at least `ahead_from` bytes (the first read of a long work
  /// file) decodes on a thread of its own while the caller takes the
  /// records, on a machine of more than one core.
  AppendedRecords(std::string path, uint64_t dev, uint64_t ino, uint64_t ahead_from = kAheadFrom)
      : path_(std::move(path)), dev_(dev), ino_(ino), ahead_from_(ahead_from) {}

  static constexpr uint64_t kAheadFrom = 16u << 20;

  /// Reads what was appended since the last call, handing each record (or
  /// a value that fits no record kind) to `take`, which returns false when
  /// the file holds nothing more it wants (a footer): then nothing more is
  /// read, now or later. Returns false when the name no longer leads to
  /// this file, or it cannot be opened.
  bool read(const std::function<bool(DecodeResult&)>& take);

  const std::string& path() const { return path_; }
  /// The end of the last whole record read, in bytes from the file's start.
  uint64_t offset() const { return offset_; }
  /// Why the reading ended for good, when bytes that are no MessagePack
  /// (or no record) ended it.
  const std::optional<std::string>& damage() const { return damage_; }
  /// True once nothing more will be read: damage, or `take` said so.
  bool done() const { return done_; }

 private:
  struct Piece;
  static Piece decode_piece(int fd, uint64_t size, uint64_t offset, size_t most, std::string& buf);
  bool hand_over(Piece& piece, const std::function<bool(DecodeResult&)>& take);
  void read_ahead(int fd, uint64_t size, const std::function<bool(DecodeResult&)>& take);

  std::string path_;
  uint64_t dev_, ino_;
  uint64_t ahead_from_;
  uint64_t offset_ = 0;
  std::optional<std::string> damage_;
  bool done_ = false;
};

}  // namespace tidemark::reader
