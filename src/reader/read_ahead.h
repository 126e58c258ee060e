#pragma once
// Reads another byte source on a thread of its own, so that producing the
// bytes (decompressing a history file) and consuming them (decoding and
// printing records) run side by side. The thread reads the source in pieces
// of kReadSize bytes, exactly as a caller asking for kReadSize bytes at a
// time would, collects them into blocks of kBlockSize bytes and hands each
// block over through a queue; when all kBlocks blocks are full and not yet
// used up by read(), it waits. The bytes come out in order, followed by the
// source's end or by its failure, which read() then throws with the same
// message, every later call again.
//
// The thread starts in the constructor and is stopped and joined by the
// destructor, which waits at most for the one read of the source under way. The source must
// outlive this object and is touched only by the thread while it runs.
// A thread that ends through a panic makes the next read() a panic too.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/thread.h"
#include "record/codec.h"

namespace tidemark::reader {

class ReadAhead final : public ByteSource {
 public:
  static constexpr size_t kReadSize = 8192;
  static constexpr size_t kBlockSize = 8 * kReadSize;
  static constexpr size_t kBlocks = 4;

  explicit ReadAhead(ByteSource& source);
  ~ReadAhead() override;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  /// Bytes in the source's order; 0 after its end. Throws
  /// std::runtime_error with the source's message once the bytes read
  /// before its failure are used up.
  size_t read(char* buf, size_t size) override;

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    size_t size = 0;
  };

  void produce();
  /// Fills `block` from the source; false at the source's end or failure.
  bool fill(Block& block, std::optional<std::string>& error);
  bool take_next_block();

  ByteSource& source_;

  std::mutex mu_;
  std::condition_variable filled_;  // a block or the end arrived, or the thread ended
  std::condition_variable room_;    // a block was freed, or stop_ was set
  // Guarded by mu_:
  std::deque<Block> ready_;  // blocks not yet taken by read()
  std::vector<std::unique_ptr<char[]>> spare_;
  size_t allocated_ = 0;              // blocks in existence, at most kBlocks
  bool ended_ = false;                // the source ended or failed: nothing more comes
  std::optional<std::string> error_;  // the source's failure, after the bytes before it
  // Set under mu_, read without it by the thread between reads of the source.
  std::atomic<bool> stop_{false};  // the destructor asks the thread to end

  // Used only by read(), on the caller's thread.
  Block current_;
  size_t pos_ = 0;
  std::optional<std::string> failure_;  // set once the failure was reached

  Thread thread_;  // last: starts after everything above exists
};

}  // namespace tidemark::reader
