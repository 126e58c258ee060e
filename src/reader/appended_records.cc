#include "reader/appended_records.h"

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "fileio/file_status.h"
#include "logging/panic.h"
#include "logging/thread.h"
#include "record/memory_source.h"
#include "record/whole_values.h"

namespace tidemark::reader {
namespace {

constexpr size_t kReadBytes = 8u << 20;   // bytes read at a time
constexpr size_t kAheadBytes = 1u << 20;  // bytes decoded at a time ahead of the caller
constexpr size_t kAheadPieces = 3;        // pieces decoded ahead, at most

}  // namespace

/// The records of one read at an offset, decoded.
struct AppendedRecords::Piece {
  std::vector<DecodeResult> results;  // records and values that fit no record kind
  std::vector<uint64_t> ends;         // where each ends, from the piece's start
  uint64_t bytes = 0;                 // of whole values read
  std::optional<std::string> damage;  // what ended the reading for good
  bool more = false;                  // more may be read now after these bytes
};

AppendedRecords::Piece AppendedRecords::decode_piece(int fd, uint64_t size, uint64_t offset, size_t most,
                                                     std::string& buf) {
  Piece piece;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(most, size - offset));
  buf.resize(want);
  const ssize_t got = read_at(fd, buf.data(), want, offset);
  if (got <= 0) return piece;
  buf.resize(static_cast<size_t>(got));
  const WholeValues whole = whole_msgpack_values(buf.data(), buf.size());
  MemorySource source(std::string_view(buf.data(), whole.bytes));
  RecordDecoder decoder(source);
  for (;;) {
    DecodeResult r = decoder.decode_msgpack();
    if (!r.record && !r.unfit) {
      if (!r.at_end()) piece.damage = r.error;
      break;
    }
    piece.results.push_back(std::move(r));
    piece.ends.push_back(decoder.offset());
  }
  if (whole.damage && !piece.damage) piece.damage = whole.damage;
  piece.bytes = whole.bytes;
  // A value still being written at the end waits for the next read.
  const bool to_the_end = offset + buf.size() >= size;
  piece.more = !piece.damage && whole.bytes > 0 && !(whole.bytes < buf.size() && to_the_end);
  return piece;
}

/// Hands over the records of `piece`; false when nothing more is to be read now.
bool AppendedRecords::hand_over(Piece& piece, const std::function<bool(DecodeResult&)>& take) {
  for (size_t i = 0; i < piece.results.size(); ++i) {
    if (!take(piece.results[i])) {
      offset_ += piece.ends[i];
      done_ = true;
      return false;
    }
  }
  offset_ += piece.bytes;
  if (piece.damage) {
    damage_ = piece.damage;
    done_ = true;
  }
  return piece.more && !done_;
}

bool AppendedRecords::read(const std::function<bool(DecodeResult&)>& take) {
  if (done_) return true;
  const UniqueFd fd = open_file(path_, O_RDONLY);
  if (!fd) return false;
  const auto st = file_status(fd.get());
  if (!st || static_cast<uint64_t>(st->st_dev) != dev_ || static_cast<uint64_t>(st->st_ino) != ino_) return false;
  const auto size = static_cast<uint64_t>(st->st_size);
  if (offset_ < size && size - offset_ >= ahead_from_ && usable_cores() > 1) {
    read_ahead(fd.get(), size, take);
    return true;
  }
  std::string buf;
  while (offset_ < size && !done_) {
    Piece piece = decode_piece(fd.get(), size, offset_, kReadBytes, buf);
    if (!hand_over(piece, take)) break;
  }
  return true;
}

/// A long stretch to read (the first read of a long work file): decoded on
/// a thread of its own, a few pieces ahead, while the caller takes the
/// records; the same records, errors and offsets as a read on one thread.
void AppendedRecords::read_ahead(int fd, uint64_t size, const std::function<bool(DecodeResult&)>& take) {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu:
  std::deque<Piece> pieces;
  bool stop = false;   // the caller wants no more
  bool ended = false;  // the thread ended, however
  const uint64_t from = offset_;
  Thread decoder(
      "appended",
      [&] {
        std::string buf;
        uint64_t offset = from;
        for (bool more = true; more && offset < size;) {
          Piece piece = decode_piece(fd, size, offset, kAheadBytes, buf);
          offset += piece.bytes;
          more = piece.more;
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return stop || pieces.size() < kAheadPieces; });
          if (stop) return;
          pieces.push_back(std::move(piece));
          cv.notify_all();
        }
      },
      [&] {
        {
          std::lock_guard lock(mu);
          ended = true;
        }
        cv.notify_all();
      });
  const auto stop_decoder = [&] {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
  };
  try {
    for (;;) {
      Piece piece;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !pieces.empty() || ended; });
        if (pieces.empty()) break;  // all taken
        piece = std::move(pieces.front());
        pieces.pop_front();
      }
      cv.notify_all();
      if (!hand_over(piece, take)) break;
    }
  } catch (...) {
    stop_decoder();  // before the thread is joined, however `take` ended
    throw;
  }
  stop_decoder();
  // A panic on the thread ended only the thread: it ends the program here.
  if (!decoder.join()) TM_PANIC("the thread \"appended\" failed");
}

}  // namespace tidemark::reader
