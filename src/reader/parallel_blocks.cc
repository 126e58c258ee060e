#include "reader/parallel_blocks.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "logging/panic.h"

namespace tidemark::reader {

size_t ParallelBlockSource::default_threads() { return std::min<size_t>(usable_cores(), 4); }

ParallelBlockSource::ParallelBlockSource(int fd, const XzBlocks& blocks, size_t first, size_t threads,
                                         size_t expected_end)
    : fd_(fd),
      blocks_(blocks),
      end_(blocks.blocks.size()),
      threads_wanted_(std::max<size_t>(threads, 1)),
      expected_end_(expected_end),
      next_(std::min(first, blocks.blocks.size())) {
  // The threads take blocks as soon as they start: count before.
  const size_t threads_started = std::min(threads_wanted_, end_ - next_);
  // There are never more threads than blocks: with 11 blocks, first = 9 and 4 threads wanted, 2
  // start. With first at or past the end none starts, and read() gives 0 at once.
  for (size_t i = 0; i < threads_started; ++i) {
    threads_.push_back(std::make_unique<Thread>(
        "blocks", [this, i] { work(i); },
        [this] {
          // A read() waiting for a block must learn that a thread ended.
          { std::lock_guard lock(mu_); }
          // The empty lock above holds this back until a reader that has just checked its
          // conditions is asleep in wait(); without it the wake-up could be lost.
          filled_.notify_all();
        }));
  }
}

ParallelBlockSource::~ParallelBlockSource() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  room_.notify_all();
  for (auto& t : threads_) t->join();  // a panic there was logged by the thread itself
}

void ParallelBlockSource::work(size_t worker) {
  for (;;) {
    std::shared_ptr<Slot> slot;
    size_t block = 0;
    {
      std::unique_lock lock(mu_);
      // With 2 threads, a third slot may open while the front one is still being read. From
      // expected_end_ on, a block is taken only when slots_ is empty.
      room_.wait(lock, [this] {
        return stop_ || next_ == end_ || (next_ < expected_end_ ? slots_.size() <= threads_wanted_ : slots_.empty());
      });
      if (stop_ || next_ == end_) return;
      block = next_++;
      slot = std::make_shared<Slot>();
      slot->worker = worker;
      slots_.push_back(slot);
    }
    XzBlockSource source(fd_, blocks_, block, block + 1);
    for (bool more = true; more;) {
      Piece piece{std::unique_ptr<char[]>(new char[kPieceSize]), 0};
      std::optional<std::string> error;
      try {
        while (more && piece.size + kReadSize <= kPieceSize) {
          const size_t n = source.read(piece.data.get() + piece.size, kReadSize);
          more = n > 0;
          piece.size += n;
        }
      } catch (const std::exception& e) {
        error = e.what();
        more = false;
      }
      std::unique_lock lock(mu_);
      // Bytes decoded before a failure are queued under the same lock that sets the error, and
      // take_piece() looks at pieces first, so the reader gets them before the failure.
      if (piece.size > 0) {
        slot->held += piece.size;
        slot->pieces.push_back(std::move(piece));
      }
      if (!more) {
        slot->done = true;
        slot->error = std::move(error);
      }
      filled_.notify_all();
      if (!more) break;
      room_.wait(lock, [&] { return stop_ || slot->held < kHeld; });
      if (stop_) return;
    }
  }
}

bool ParallelBlockSource::take_piece() {
  std::unique_lock lock(mu_);
  current_ = {};
  pos_ = 0;
  for (;;) {
    if (!slots_.empty()) {
      Slot& s = *slots_.front();
      if (!s.pieces.empty()) {
        current_ = std::move(s.pieces.front());
        s.pieces.pop_front();
        s.held -= current_.size;
        room_.notify_all();
        return true;
      }
      if (s.done) {
        if (s.error) {
          failure_ = *s.error;
          stop_ = true;  // nothing after a failure is read
          room_.notify_all();
          return false;
        }
        slots_.pop_front();
        room_.notify_all();
        continue;
      }
      // The threads end by themselves only when no block is left or stop_ is set.
      if (threads_[s.worker]->done()) TM_PANIC("a block-decoding thread failed");
    } else if (next_ == end_) {
      return false;
    } else if (std::all_of(threads_.begin(), threads_.end(), [](const auto& t) { return t->done(); })) {
      TM_PANIC("the block-decoding threads failed");
    }
    filled_.wait(lock);
  }
}

size_t ParallelBlockSource::read(char* buf, size_t size) {
  if (failure_) throw std::runtime_error(*failure_);
  if (size == 0) return 0;
  while (pos_ == current_.size) {
    if (!take_piece()) {
      if (failure_) throw std::runtime_error(*failure_);
      return 0;
    }
  }
  // One call stops at the edge of the piece, so at most 65536 bytes come back however many are
  // asked for.
  const size_t n = std::min(size, current_.size - pos_);
  std::memcpy(buf, current_.data.get() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace tidemark::reader
