#include "reader/block_scan.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "logging/panic.h"
#include "logging/thread.h"
#include "record/codec.h"
#include "record/memory_source.h"
#include "record/whole_values.h"

namespace tidemark::reader {
namespace {

/// Decompressed bytes taken from a block at a time.
constexpr size_t kPieceBytes = 1 << 20;

using Emit = std::function<void(std::vector<Record>&)>;

/// What decoding one block gave.
struct Outcome {
  std::vector<Record> records;  // when collected rather than emitted
  std::string tail;             // a value cut short at the block's end
  std::optional<std::string> error;
  bool left = false;  // too big for a worker: the calling thread reads it
};

/// Whether `tail`, what is left after the whole values, is only the start
/// of a value (the rest follows) rather than damage.
bool cut_short(const std::string& tail) {
  const WholeValues w = whole_msgpack_values(tail.data(), tail.size());
  return w.bytes == 0 && !w.damage;
}

/// Decodes the records at the front of `buf`, which starts at stream offset
/// `base`, into `out`; removes their bytes and moves `base` past them. A
/// value cut short stays in `buf`. Returns the error of damage.
std::optional<std::string> take_records(std::string& buf, uint64_t& base, std::vector<Record>& out) {
  MemorySource source(buf);
  RecordDecoder decoder(source, base);
  DecodeResult r;
  do {
    r = decoder.decode_msgpack();
    if (r.record) out.push_back(std::move(*r.record));
  } while (r.record || r.unfit);
  const auto used = static_cast<size_t>(decoder.offset() - base);
  if (!r.at_end() && !cut_short(buf.substr(used))) return r.error;
  buf.erase(0, used);
  base += used;
  return std::nullopt;
}

/// Up to `size` bytes of `source`; a failure of the source is kept in
/// `error`, after the bytes read before it.
size_t read_piece(ByteSource& source, char* buf, size_t size, std::optional<std::string>& error) {
  size_t got = 0;
  try {
    while (got < size) {
      const size_t n = source.read(buf + got, size - got);
      if (n == 0) break;
      got += n;
    }
  } catch (const std::exception& e) {
    error = std::string("cannot read the stream: ") + e.what();
  }
  return got;
}

/// Decodes block `k` after `carry`, the end of the block before that its
/// first bytes complete, handing the records to `emit` piece by piece.
Outcome decode_block(int fd, const XzBlocks& blocks, size_t k, std::string carry, const Emit& emit) {
  XzBlockSource source(fd, blocks, k, k + 1);
  uint64_t base = blocks.blocks[k].unpacked_offset - carry.size();
  std::string buf = std::move(carry);
  std::vector<Record> records;
  Outcome out;
  for (;;) {
    const size_t have = buf.size();
    buf.resize(have + kPieceBytes);
    const size_t n = read_piece(source, buf.data() + have, kPieceBytes, out.error);
    buf.resize(have + n);
    if (n == 0 && !out.error) break;
    const auto damage = take_records(buf, base, records);
    emit(records);
    records.clear();
    if (damage) out.error = damage;
    if (out.error) return out;
  }
  out.tail = std::move(buf);
  return out;
}

/// The error of a stream that ends inside the value `tail`, which starts at
/// stream offset `base`.
std::string cut_at_end(const std::string& tail, uint64_t base) {
  MemorySource source(tail);
  RecordDecoder decoder(source, base);
  DecodeResult r;
  do r = decoder.decode_msgpack();
  while (r.record || r.unfit);
  return r.error;
}

class Scan {
 public:
  Scan(int fd, const XzBlocks& blocks, BlockScanConsumer& consumer, unsigned threads)
      : fd_(fd), blocks_(blocks), consumer_(consumer), window_(2 * std::max(threads, 1u)), done_(size()) {
    // A worker that ends without returning (a panic) must wake take().
    for (unsigned i = 0; i < std::max(threads, 1u) && i < size(); ++i) {
      workers_.push_back(std::make_unique<Thread>(
          "block-scan",
          [this] {
            work();
            std::lock_guard lock(mu_);
            ++returned_;
          },
          [this] {
            {
              std::lock_guard lock(mu_);
              ++ended_;
            }
            cv_.notify_all();
          }));
    }
  }
  ~Scan() { stop_workers(); }
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;

  std::optional<std::string> run();

 private:
  size_t size() const { return blocks_.blocks.size(); }
  void work();
  void stop_workers();
  Outcome take(size_t k);
  void deliver(std::vector<Record>& records, BlockFacts& facts);

  const int fd_;
  const XzBlocks& blocks_;
  BlockScanConsumer& consumer_;
  const size_t window_;

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_:
  size_t next_ = 0;                           // the next block a worker takes
  size_t delivered_ = 0;                      // blocks the consumer has had
  std::vector<std::optional<Outcome>> done_;  // per block, once a worker decoded it
  bool stop_ = false;
  unsigned returned_ = 0;  // workers whose body returned
  unsigned ended_ = 0;     // workers that ended, however

  std::vector<std::unique_ptr<Thread>> workers_;  // last: they use everything above
};

void Scan::work() {
  for (;;) {
    size_t k;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || next_ == size() || next_ < delivered_ + window_; });
      if (stop_ || next_ == size()) return;
      k = next_++;
    }
    Outcome out;
    if (blocks_.blocks[k].unpacked_size > kMaxBlockInMemory) {
      out.left = true;
    } else {
      std::vector<Record> collected;
      out = decode_block(fd_, blocks_, k, {}, [&](std::vector<Record>& records) {
        std::move(records.begin(), records.end(), std::back_inserter(collected));
      });
      out.records = std::move(collected);
    }
    {
      std::lock_guard lock(mu_);
      done_[k] = std::move(out);
    }
    cv_.notify_all();
  }
}

void Scan::stop_workers() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& w : workers_) {
    if (!w->join()) TM_PANIC("a block-scan thread failed");
  }
  workers_.clear();
}

// Waits for a worker's decoding of block `k` and frees its place.
Outcome Scan::take(size_t k) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_[k].has_value() || ended_ > returned_; });
  if (!done_[k]) {
    lock.unlock();
    stop_workers();  // panics on the worker that failed
    TM_PANIC("a block-scan thread ended early");
  }
  Outcome out = std::move(*done_[k]);
  done_[k].reset();
  return out;
}

void Scan::deliver(std::vector<Record>& records, BlockFacts& facts) {
  for (const Record& r : records) {
    const double t = get_t(r);
    if (!facts.first_t) facts.first_t = t;
    facts.max_t = std::max(facts.max_t.value_or(t), t);
  }
  facts.records += records.size();
  if (!records.empty()) consumer_.records(records);
}

std::optional<std::string> Scan::run() {
  std::string carry;  // a value cut short at the end of the block before
  bool exact = true;  // every block so far ended whole: the workers' decoding holds
  for (size_t k = 0; k < size(); ++k) {
    BlockFacts facts;
    facts.index = k;
    facts.unpacked_offset = blocks_.blocks[k].unpacked_offset;
    facts.unpacked_size = blocks_.blocks[k].unpacked_size;
    facts.entry = exact;
    const bool starts_whole = carry.empty();
    Outcome out;
    if (exact) {
      out = take(k);
    } else {
      out.left = true;
    }
    if (out.left) {
      const Emit emit = [&](std::vector<Record>& records) { deliver(records, facts); };
      out = decode_block(fd_, blocks_, k, std::move(carry), emit);
    } else {
      deliver(out.records, facts);
    }
    if (out.error) return out.error;
    facts.whole = starts_whole && out.tail.empty();
    if (exact && !facts.whole) {
      exact = false;
      stop_workers();  // one block after another from here
    }
    carry = std::move(out.tail);
    consumer_.block_done(facts);
    {
      std::lock_guard lock(mu_);
      delivered_ = k + 1;
    }
    cv_.notify_all();
  }
  if (!carry.empty()) return cut_at_end(carry, blocks_.unpacked_size - carry.size());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> scan_blocks(int fd, const XzBlocks& blocks, BlockScanConsumer& consumer, unsigned threads) {
  Scan scan(fd, blocks, consumer, threads);
  return scan.run();
}

}  // namespace tidemark::reader
