/*
 * Passes a fixed set of buffers round between one producer thread and read(). produce() takes a
 * buffer from spare_ or counts a new one, fills it without the lock and queues it in ready_;
 * take_next_block() gives the used one back and takes the next in order. The end or failure is
 * recorded together with the last block, so the reader meets it only after the bytes before it.
 */
#include "reader/read_ahead.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "logging/panic.h"

namespace tidemark::reader {

ReadAhead::ReadAhead(ByteSource& source)
    : source_(source),
      thread_(
          "read-ahead", [this] { produce(); },
          [this] {
            // A read() waiting for a block must learn that the thread ended.
            { std::lock_guard lock(mu_); }
            filled_.notify_one();
          }) {}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  room_.notify_one();
  thread_.join();  // a panic there was logged by the thread itself
}

bool ReadAhead::fill(Block& block, std::optional<std::string>& error) {
  // Each request is for a full kReadSize, so short reads leave the tail unused: at 777 bytes a
  // read, a block ends after 74 reads with 57498 bytes. Checking stop_ here lets the destructor
  // wait for one read instead of a whole block.
  while (block.size + kReadSize <= kBlockSize && !stop_) {
    size_t n = 0;
    try {
      n = source_.read(block.data.get() + block.size, kReadSize);
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
    if (n == 0) return false;
    block.size += n;
  }
  return true;
}

void ReadAhead::produce() {
  bool more = true;
  while (more) {
    Block block;
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [this] { return stop_ || !spare_.empty() || allocated_ < kBlocks; });
      if (stop_) return;
      if (!spare_.empty()) {
        block.data = std::move(spare_.back());
        spare_.pop_back();
      } else {
        ++allocated_;
      }
    }
    if (!block.data) block.data.reset(new char[kBlockSize]);

    std::optional<std::string> error;
    more = fill(block, error);
    {
      std::lock_guard lock(mu_);
      // An empty block never enters ready_: read() relies on a block it has taken holding at least
      // one byte.
      if (block.size > 0) {
        ready_.push_back(std::move(block));
      } else {
        spare_.push_back(std::move(block.data));
      }
      if (!more) {
        ended_ = true;
        error_ = std::move(error);
      }
    }
    filled_.notify_one();
  }
}

bool ReadAhead::take_next_block() {
  std::unique_lock lock(mu_);
  if (current_.data) {
    spare_.push_back(std::move(current_.data));
    room_.notify_one();
  }
  current_ = {};
  pos_ = 0;
  filled_.wait(lock, [this] { return !ready_.empty() || ended_ || thread_.done(); });
  // Looked at before ended_, which may already be set while full blocks are still queued.
  if (!ready_.empty()) {
    current_ = std::move(ready_.front());
    ready_.pop_front();
    return true;
  }
  // The thread ends by itself only after ended_ is set, unless it panicked.
  if (!ended_) TM_PANIC("the read-ahead thread failed");
  if (error_) failure_ = *error_;
  return false;
}

size_t ReadAhead::read(char* buf, size_t size) {
  if (failure_) throw std::runtime_error(*failure_);
  if (size == 0) return 0;
  if (pos_ == current_.size && !take_next_block()) {
    if (failure_) throw std::runtime_error(*failure_);
    return 0;
  }
  const size_t n = std::min(size, current_.size - pos_);
  std::memcpy(buf, current_.data.get() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace tidemark::reader
