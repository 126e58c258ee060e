#pragma once
// The decompressed bytes of a finished history file from one of its xz
// blocks on, decoded on several threads at once. Each thread takes the next
// block nobody has taken and decodes it whole on its own (an XzBlockSource
// of that one block), while read() hands the bytes out in the file's order.
// The bytes and the failure are exactly those of one XzBlockSource over
// the same blocks read kReadSize bytes at a time (as ReadAhead reads it): a
// block's failure comes after the bytes before it, and every later read()
// throws the same.
//
// Memory stays bounded whatever the file's index says: at most one block
// more than there are threads is under way or waiting to be read, each
// with at most kHeld bytes decoded ahead of read(); a thread whose block
// holds more waits for the reader. The destructor stops the threads (each
// finishes at most the piece it is decoding) and joins them; `fd` must
// stay open as long as this source.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/thread.h"
#include "reader/read_ahead.h"
#include "reader/xz_blocks.h"
#include "record/codec.h"

namespace tidemark::reader {

class ParallelBlockSource final : public ByteSource {
 public:
  static constexpr size_t kReadSize = ReadAhead::kReadSize;  // asked of a block's source at a time, as ReadAhead asks
  static constexpr size_t kPieceSize = 8 * kReadSize;
  static constexpr size_t kHeld = 8 << 20;

  /// Blocks `first` to the last of the file open at `fd`, on `threads`
  /// threads (at least one). The blocks from `expected_end` on are decoded
  /// only once read() has used up every block before them (one at a time:
  /// a caller that stops before them decodes none).
  ParallelBlockSource(int fd, const XzBlocks& blocks, size_t first, size_t threads, size_t expected_end = SIZE_MAX);
  ~ParallelBlockSource() override;
  ParallelBlockSource(const ParallelBlockSource&) = delete;
  ParallelBlockSource& operator=(const ParallelBlockSource&) = delete;

  /// Decompressed bytes in the file's order; 0 after the last block.
  /// Throws std::runtime_error with a block's failure once the bytes
  /// before it are used up, and again at every later call.
  size_t read(char* buf, size_t size) override;

  /// The threads a reader of one file uses: the cores it may run on, at most 4.
  static size_t default_threads();

 private:
  struct Piece {
    std::unique_ptr<char[]> data;
    size_t size = 0;
  };
  /// One block taken by a thread: its bytes not yet read, and how it ended.
  struct Slot {
    size_t worker = 0;  // the thread decoding it
    std::deque<Piece> pieces;
    size_t held = 0;  // bytes in pieces
    bool done = false;
    std::optional<std::string> error;
  };

  void work(size_t worker);
  bool take_piece();

  const int fd_;
  const XzBlocks blocks_;
  const size_t end_;
  const size_t threads_wanted_;
  const size_t expected_end_;

  std::mutex mu_;
  std::condition_variable filled_;  // a piece or a block's end arrived, or a thread ended
  std::condition_variable room_;    // a slot or bytes were freed, or stop_ was set
  // Guarded by mu_:
  std::deque<std::shared_ptr<Slot>> slots_;  // in block order: the front one is being read
  size_t next_;                              // the block to take next
  bool stop_ = false;

  // Used only by read(), on the caller's thread.
  Piece current_;
  size_t pos_ = 0;
  std::optional<std::string> failure_;

  std::vector<std::unique_ptr<Thread>> threads_;  // last: started after everything above exists
};

}  // namespace tidemark::reader
