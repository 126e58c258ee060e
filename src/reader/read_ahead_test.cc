#include "reader/read_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "logging/panic.h"

namespace tidemark::reader {
namespace {

/// Bytes 0, 1, 2, ... (mod 251) up to `size`, handed out in reads of at most
/// `step` bytes; then the end, or a failure when `fail` is set. Counts the
/// reads and remembers the largest request. Touched only by the read-ahead
/// thread while it runs.
class CountingSource final : public ByteSource {
 public:
  CountingSource(size_t size, size_t step, bool fail = false) : size_(size), step_(step), fail_(fail) {}

  size_t read(char* buf, size_t size) override {
    ++reads;
    if (size != ReadAhead::kReadSize) odd_request = true;
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    const size_t n = std::min({size, step_, size_ - pos_});
    if (n == 0 && fail_) throw std::runtime_error("xz data is corrupt");
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>((pos_ + i) % 251);
    pos_ += n;
    return n;
  }

  std::atomic<size_t> reads{0};
  std::atomic<bool> odd_request{false};
  std::chrono::milliseconds delay{0};

 private:
  size_t size_;
  size_t step_;
  bool fail_;
  size_t pos_ = 0;
};

/// Reads everything in reads of `step` bytes, checking each byte; returns the count.
size_t drain(ReadAhead& r, size_t step) {
  std::string buf(step, '\0');
  size_t total = 0;
  for (;;) {
    const size_t n = r.read(buf.data(), step);
    if (n == 0) return total;
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] != static_cast<char>((total + i) % 251)) {
        ADD_FAILURE() << "wrong byte at " << total + i;
        return total;
      }
    }
    total += n;
  }
}

TEST(ReadAhead, BytesArriveInOrderWhateverTheSizes) {
  const struct {
    size_t size, source_step, reader_step;
  } cases[] = {
      {0, 8192, 8192},        {1, 8192, 8192},
      {8192, 8192, 8192},     {1000003, 8192, 8192},                    // far more than the queue holds
      {1000003, 777, 8192},                                             // the source gives short reads
      {300001, 8192, 1},                                                // the reader takes one byte at a time
      {300001, 100000, 5000}, {ReadAhead::kBlockSize * 3, 8192, 8192},  // ends on a block boundary
  };
  for (const auto& c : cases) {
    CountingSource source(c.size, c.source_step);
    ReadAhead ahead(source);
    EXPECT_EQ(drain(ahead, c.reader_step), c.size) << c.size << " " << c.source_step;
    char b;
    EXPECT_EQ(ahead.read(&b, 1), 0u) << "the end stays";
    EXPECT_FALSE(source.odd_request) << "the source is read in pieces of kReadSize";
  }
}

TEST(ReadAhead, AFailureComesAfterTheBytesBeforeItAndStays) {
  CountingSource source(100000, 8192, /*fail=*/true);
  ReadAhead ahead(source);
  std::string buf(8192, '\0');
  size_t total = 0;
  std::string message;
  try {
    for (;;) total += ahead.read(buf.data(), buf.size());
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  EXPECT_EQ(total, 100000u);
  EXPECT_EQ(message, "xz data is corrupt");
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(ahead.read(buf.data(), buf.size()), std::runtime_error);
  }
}

constexpr size_t kReadsPerBlock = ReadAhead::kBlockSize / ReadAhead::kReadSize;
constexpr size_t kMostReadsAhead = ReadAhead::kBlocks * kReadsPerBlock;

TEST(ReadAhead, StaysASmallBoundedDistanceAhead) {
  CountingSource source(100 * 1000 * 1000, 8192);
  {
    ReadAhead ahead(source);
    char b[10];
    ASSERT_EQ(ahead.read(b, sizeof b), sizeof b);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The thread waits once every block is full.
    EXPECT_LE(source.reads.load(), kMostReadsAhead);
  }  // stops the waiting thread
  EXPECT_LE(source.reads.load(), kMostReadsAhead);
}

TEST(ReadAhead, GoesAwayWhileTheThreadIsInsideARead) {
  CountingSource source(100 * 1000 * 1000, 8192);
  source.delay = std::chrono::milliseconds(50);
  const auto start = std::chrono::steady_clock::now();
  {
    ReadAhead ahead(source);
    char b;
    ASSERT_EQ(ahead.read(&b, 1), 1u);  // one block is full; the thread reads for the next
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_LE(source.reads.load(), kReadsPerBlock + 2) << "no read starts after the stop";
}

TEST(ReadAhead, NeverReadIsStoppedToo) {
  for (int i = 0; i < 50; ++i) {
    CountingSource source(10 * 1000 * 1000, 8192);
    ReadAhead ahead(source);
  }
}

}  // namespace
}  // namespace tidemark::reader

namespace tidemark::reader {
namespace {

class PanickingSource final : public ByteSource {
 public:
  size_t read(char*, size_t) override { TM_PANIC("out of luck"); }
};

TEST(ReadAheadDeathTest, APanicOnTheThreadIsFatalToTheReader) {
  EXPECT_EXIT(
      {
        PanickingSource source;
        ReadAhead ahead(source);
        char b;
        ahead.read(&b, 1);
      },
      ::testing::ExitedWithCode(101), "panicked at 'the read-ahead thread failed'");
}

}  // namespace
}  // namespace tidemark::reader
