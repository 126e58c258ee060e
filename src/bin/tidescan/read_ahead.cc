/*
 * Reads a byte source on a thread of its own and hands the bytes to one consumer in order.
 * produce() fills pieces of up to kPieceSize bytes and queues them in ready_; read() copies out of
 * current_ and, once that is used up, calls take_next_piece(), which gives the emptied buffer back
 * through spare_. The mutex mu_ guards the queues and the end flags; room_ wakes the producer and
 * filled_ the consumer.
 */
#include "read_ahead.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "logging/panic.h"

namespace tidemark::scan {

ReadAhead::ReadAhead(ByteSource& source)
    : source_(source), thread_("read-ahead", [this] { produce(); }) {}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  room_.notify_one();
  thread_.join();  // a panic there was logged by the thread itself
}

void ReadAhead::produce() {
  try {
    for (;;) {
      std::unique_ptr<char[]> buf;
      {
        std::unique_lock lock(mu_);
        // At most kPieces buffers are allocated, so a slow consumer makes the producer wait here
        // instead of filling memory.
        room_.wait(lock, [this] { return stop_ || !spare_.empty() || allocated_ < kPieces; });
        if (stop_) return;
        if (!spare_.empty()) {
          buf = std::move(spare_.back());
          spare_.pop_back();
        } else {
          ++allocated_;
        }
      }
      if (!buf) buf.reset(new char[kPieceSize]);

      size_t n = 0;
      std::optional<std::string> error;
      try {
        n = source_.read(buf.get(), kPieceSize);
      } catch (const std::exception& e) {
        error = e.what();
      }
      {
        std::lock_guard lock(mu_);
        if (n > 0) {
          ready_.push_back({std::move(buf), n});
        } else {
          // A read of 0 bytes and an exception both end the stream; error_ alone tells them apart,
          // and the consumer sees it only after the pieces queued before it.
          spare_.push_back(std::move(buf));
          ended_ = true;
          error_ = std::move(error);
        }
      }
      filled_.notify_one();
      if (n == 0) return;
    }
  } catch (...) {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      crashed_ = true;
    }
    filled_.notify_one();
    throw;
  }
}

bool ReadAhead::take_next_piece() {
  std::unique_lock lock(mu_);
  if (current_.data) {
    spare_.push_back(std::move(current_.data));
    room_.notify_one();
  }
  current_ = {};
  pos_ = 0;
  filled_.wait(lock, [this] { return !ready_.empty() || ended_; });
  if (!ready_.empty()) {
    current_ = std::move(ready_.front());
    ready_.pop_front();
    return true;
  }
  if (crashed_) TM_PANIC("the read-ahead thread failed");
  if (error_) failure_ = *error_;
  return false;
}

size_t ReadAhead::read(char* buf, size_t size) {
  if (failure_) throw std::runtime_error(*failure_);
  if (size == 0) return 0;
  if (pos_ == current_.size && !take_next_piece()) {
    if (failure_) throw std::runtime_error(*failure_);
    return 0;
  }
  const size_t n = std::min(size, current_.size - pos_);
  std::memcpy(buf, current_.data.get() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace tidemark::scan
