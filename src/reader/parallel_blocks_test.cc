/*
 * Checks that decoding on several threads gives the same bytes, the same error text and the same
 * place of failure as one decoder. The tests compress the data from blocked_data() with block
 * boundaries at chosen offsets, read the block index back, and compare what read_all() collects
 * with the original data or with an XzBlockSource over the same file. The last test also destroys
 * sources that were read only in part.
 */
#include "reader/parallel_blocks.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "fileio/file_status.h"
#include "support/history.h"
#include "support/process.h"

namespace tidemark::reader {
namespace {

using tidemark::testing::TempDir;
using tidemark::testing::write_file;

/// The bytes `src` gives in reads of `chunk` bytes, and the error that
/// ended them ("" at the end); a read after an error must throw the same.
std::pair<std::string, std::string> read_all(ByteSource& src, size_t chunk) {
  std::string out, buf(chunk, '\0');
  try {
    while (size_t n = src.read(buf.data(), chunk)) out.append(buf, 0, n);
  } catch (const std::runtime_error& e) {
    try {
      src.read(buf.data(), chunk);
      ADD_FAILURE() << "a read after the failure gave bytes";
    } catch (const std::runtime_error& again) {
      EXPECT_STREQ(again.what(), e.what());
    }
    return {out, e.what()};
  }
  return {out, ""};
}

// Eleven blocks of varied sizes; with `big`, the fifth holds more than a
// thread keeps decoded ahead of the reader, so that its thread has to wait.
std::string blocked_data(std::vector<size_t>& ends, bool big = false) {
  std::string data;
  for (int i = 0; i < 30000; ++i) data += "line " + std::to_string(i * 7919 % 10007) + "\n";
  // These offsets put blocks of a single byte (0 to 1 and 50000 to 50001) beside large ones. The
  // fifth block runs from 200000 through the rest of the lines and all the x's.
  ends = {1, 50000, 50001, 200000};
  data += std::string(big ? ParallelBlockSource::kHeld + 12345 : 70000, 'x');
  ends.push_back(data.size());
  // The largest product, 19999 * 104729 = 2094475271, still fits a 32-bit int; a much longer loop
  // would overflow it.
  for (int i = 0; i < 20000; ++i) data += "more " + std::to_string(i * 104729 % 10007) + "\n";
  // Splits what is left into six nearly equal blocks: of 600 bytes, 600 / 6, then 500 / 5 and so
  // on to 200 / 2 take 100 each, and the final block gets the last 100.
  for (size_t k = 1; k <= 5; ++k) ends.push_back(ends.back() + (data.size() - ends.back()) / (7 - k));
  ends.push_back(data.size());
  return data;
}

TEST(ParallelBlockSource, GivesWhatOneDecoderGivesFromEveryBlock) {
  TempDir dir;
  std::vector<size_t> ends;
  const std::string data = blocked_data(ends);
  write_file(dir / "f.xz", testing::xz_compress_blocks(data, ends));
  const XzBlocks blocks = *read_xz_blocks(dir / "f.xz").blocks;
  ASSERT_EQ(blocks.blocks.size(), ends.size());
  const UniqueFd fd = open_file(dir / "f.xz", O_RDONLY);
  ASSERT_TRUE(fd) << std::strerror(errno);
  const size_t n = blocks.blocks.size();
  // The last round, first == n, starts past the last block and must give an empty stream.
  for (size_t first = 0; first <= n; ++first) {
    const std::string expected = first < n ? data.substr(blocks.blocks[first].unpacked_offset) : "";
    // With first + 1, only the first block is decoded ahead and the others one at a time. Reads of
    // 3 MiB are larger than a piece, so they come back short.
    const struct {
      size_t threads, expected_end, chunk;
    } reads[] = {
        {1, SIZE_MAX, 8192},
        {2, SIZE_MAX, 8192},
        {3, SIZE_MAX, 8192},
        {2, first + 1, 8192},
        {2, first + 3, size_t{3} << 20},
    };
    for (const auto& r : reads) {
      ParallelBlockSource src(fd.get(), blocks, first, r.threads, r.expected_end);
      const auto [got, error] = read_all(src, r.chunk);
      EXPECT_EQ(error, "");
      EXPECT_TRUE(got == expected) << "from block " << first << " on " << r.threads << " threads, expected end "
                                   << r.expected_end << ", reads of " << r.chunk << ": " << got.size() << " bytes of "
                                   << expected.size();
    }
  }
}

TEST(ParallelBlockSource, DamageFailsWhereOneDecoderFails) {
  TempDir dir;
  std::vector<size_t> ends;
  const std::string data = blocked_data(ends);
  const std::string xz = testing::xz_compress_blocks(data, ends);
  write_file(dir / "good.xz", xz);
  const XzBlocks blocks = *read_xz_blocks(dir / "good.xz").blocks;
  // Damage in the seventh block, while the threads decode the blocks around it.
  const XzBlock& hit = blocks.blocks[6];
  // Each case changes its own copy of the file while the block index stays that of the good one,
  // so the blocks can be located even in the file that is cut short and has lost its index.
  const auto flipped = [&](uint64_t at, char mask) {
    std::string s = xz;
    s[at] ^= mask;
    return s;
  };
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"data", flipped(hit.offset + hit.size / 2, 0x55)},
      {"header", flipped(hit.offset + 1, 0x01)},
      {"check", flipped(hit.offset + hit.size - 1, 0x01)},
      {"cut short", xz.substr(0, hit.offset + hit.size / 2)},
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, c.bytes);
    const UniqueFd fd = open_file(dir / c.name, O_RDONLY);
    ASSERT_TRUE(fd) << std::strerror(errno);
    for (const size_t first : {size_t{0}, size_t{4}, size_t{6}}) {
      XzBlockSource one(fd.get(), blocks, first);
      // The reference is read 8192 bytes at a time because the parallel source asks its decoders
      // for that much; how many bytes come before a failure may depend on the request size.
      const auto [want, want_error] = read_all(one, 8192);
      // Without an error here, the comparison below would prove nothing about damage.
      ASSERT_NE(want_error, "") << c.name;
      for (const size_t threads : {1, 2, 3}) {
        ParallelBlockSource src(fd.get(), blocks, first, threads);
        const auto [got, error] = read_all(src, 8192);
        EXPECT_EQ(error, want_error) << c.name << " from block " << first << " on " << threads << " threads";
        EXPECT_TRUE(got == want) << c.name << " from block " << first << " on " << threads << " threads: " << got.size()
                                 << " bytes of " << want.size();
      }
    }
  }
}

TEST(ParallelBlockSource, ABlockLargerThanItHoldsIsReadWholeOrLeft) {
  TempDir dir;
  std::vector<size_t> ends;
  const std::string data = blocked_data(ends, /*big=*/true);
  write_file(dir / "f.xz", testing::xz_compress_blocks(data, ends));
  const XzBlocks blocks = *read_xz_blocks(dir / "f.xz").blocks;
  const UniqueFd fd = open_file(dir / "f.xz", O_RDONLY);
  ASSERT_TRUE(fd) << std::strerror(errno);
  {
    // Starting at block 1 leaves out the single byte of block 0, hence substr(1) below.
    ParallelBlockSource src(fd.get(), blocks, 1, 2);
    const auto [got, error] = read_all(src, 8192);
    EXPECT_EQ(error, "");
    EXPECT_TRUE(got == data.substr(1)) << got.size() << " bytes of " << data.size() - 1;
  }
  // Left at once, after a few bytes, and inside the block its thread waits in:
  // the destructor stops the threads.
  for (const size_t bytes : {size_t{0}, size_t{10}, size_t{300000}}) {
    // Offset 300000 lies in the fifth block, which starts at 200000 and holds more than 8 MiB.
    ParallelBlockSource src(fd.get(), blocks, 0, 3);
    std::string buf(bytes, '\0');
    // A call may give less than asked: of 10 bytes, the first call gives 1, all that block 0
    // holds, and the next gives 9.
    size_t got = 0;
    while (got < bytes) got += src.read(buf.data() + got, bytes - got);
    EXPECT_EQ(buf, data.substr(0, bytes));
  }
}

}  // namespace
}  // namespace tidemark::reader
