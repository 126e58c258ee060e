/*
 * Tests the block list, the block decoder and record reading that starts at a block. The inputs
 * are compressed with block ends chosen by the test, so the expected offsets and bytes follow from
 * the uncompressed data. Block-wise results are compared with that data or with a read of the
 * whole stream. Damage is applied either to the compressed bytes, which the xz layer has to
 * notice, or to the records before compression, which only the record decoder can notice.
 */
#include "reader/xz_blocks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "fileio/file_status.h"
#include "reader/record_reader.h"
#include "support/history.h"
#include "support/process.h"

namespace tidemark::reader {
namespace {

using tidemark::testing::TempDir;
using tidemark::testing::write_file;

// A read of 0 bytes ends the loop, so `chunk` must be greater than 0, or nothing would be read at
// all.
std::string read_all(ByteSource& src, size_t chunk) {
  std::string out;
  std::string buf(chunk, '\0');
  while (size_t n = src.read(buf.data(), chunk)) out.append(buf, 0, n);
  return out;
}

/// Every record `path` gives, read from block `first` on (none: the whole
/// stream), and the error that ended them.
std::pair<std::vector<Record>, std::string> records_of(const std::string& path, const XzBlocks* blocks, size_t first,
                                                       RecordReader::Mode mode = RecordReader::Mode::kReadAhead) {
  auto opened = blocks ? RecordReader::open_from_block(path, *blocks, first, mode)
                       : RecordReader::open(path, Encoding::kXz, mode);
  EXPECT_TRUE(opened.reader) << opened.error;
  std::vector<Record> out;
  for (;;) {
    DecodeResult r = opened.reader->next();
    // The first result without a record ends the list; its error is kEndOfStream when the data
    // ended normally, which callers compare against.
    if (!r.record) return {out, r.error};
    out.push_back(std::move(*r.record));
  }
}

// Bytes of several blocks, with the blocks ending at these offsets.
struct BlockedBytes {
  std::string data;
  std::vector<size_t> ends;
};

BlockedBytes blocked_bytes() {
  BlockedBytes b;
  for (int i = 0; i < 40000; ++i) b.data += "line " + std::to_string(i * 7919 % 10007) + "\n";
  // Five cuts make six blocks, with the extremes next to each other: one of 1 byte, one of 49,999,
  // again one of 1, one of 149,999, a large one, and a last one of 3 bytes.
  b.ends = {1, 50000, 50001, 200000, b.data.size() - 3};
  return b;
}

TEST(ReadXzBlocks, ListsTheBlocksOfTheIndex) {
  TempDir dir;
  const BlockedBytes b = blocked_bytes();
  write_file(dir / "f.xz", testing::xz_compress_blocks(b.data, b.ends));
  const XzBlocksResult r = read_xz_blocks(dir / "f.xz");
  ASSERT_TRUE(r.blocks) << r.error;
  const auto& blocks = r.blocks->blocks;
  ASSERT_EQ(blocks.size(), b.ends.size() + 1);
  EXPECT_EQ(r.blocks->check, LZMA_CHECK_CRC64);
  EXPECT_EQ(r.blocks->unpacked_size, b.data.size());
  EXPECT_EQ(blocks[0].offset, uint64_t{LZMA_STREAM_HEADER_SIZE});
  for (size_t k = 0; k < blocks.size(); ++k) {
    // A block starts in the decompressed stream where the one before it ended, so block 2 starts
    // at ends[1] = 50000 and, ending at 50001, holds one byte.
    EXPECT_EQ(blocks[k].unpacked_offset, k == 0 ? 0 : b.ends[k - 1]) << k;
    const uint64_t end = k < b.ends.size() ? b.ends[k] : b.data.size();
    EXPECT_EQ(blocks[k].unpacked_offset + blocks[k].unpacked_size, end) << k;
    // In the file the blocks adjoin without gaps, since `size` includes padding and check.
    if (k > 0) {
      EXPECT_EQ(blocks[k].offset, blocks[k - 1].offset + blocks[k - 1].size) << k;
    }
  }
  // An old file: one stream of one block.
  write_file(dir / "old.xz", testing::xz_compress(b.data));
  const XzBlocksResult old = read_xz_blocks(dir / "old.xz");
  ASSERT_TRUE(old.blocks) << old.error;
  EXPECT_EQ(old.blocks->blocks.size(), 1u);
}

TEST(ReadXzBlocks, AnythingButOneCompleteStreamIsAnError) {
  TempDir dir;
  const BlockedBytes b = blocked_bytes();
  const std::string xz = testing::xz_compress_blocks(b.data, b.ends);
  // `from_end` counts from 1 for the last byte. The footer is the last 12 bytes, so 6 hits the
  // footer and 20 lies before it, in the index.
  const auto flipped = [&](size_t from_end) {
    std::string s = xz;
    s[s.size() - from_end] ^= 0x10;
    return s;
  };
  // In "two streams" the footer at the end leads to the index of the second stream alone. In
  // "padded" the four zero bytes, though legal xz padding, push the footer away from the end of
  // the file, where it is looked for.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cut short", xz.substr(0, xz.size() / 2)},
      {"footer cut", xz.substr(0, xz.size() - 1)},
      {"footer damaged", flipped(6)},
      {"index damaged", flipped(20)},
      {"two streams", xz + testing::xz_compress("more")},
      {"padded", xz + std::string(4, '\0')},
      {"not xz", b.data},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, c.bytes);
    const XzBlocksResult r = read_xz_blocks(dir / c.name);
    EXPECT_FALSE(r.blocks) << c.name;
    EXPECT_FALSE(r.error.empty()) << c.name;
  }
  EXPECT_FALSE(read_xz_blocks(dir / "missing").blocks);
  // A directory opens read-only without error, so it is the file type check that refuses it.
  EXPECT_FALSE(read_xz_blocks(dir.path()).blocks);
}

TEST(XzBlockSource, GivesTheBytesFromAnyBlockOrOfOneBlock) {
  TempDir dir;
  const BlockedBytes b = blocked_bytes();
  write_file(dir / "f.xz", testing::xz_compress_blocks(b.data, b.ends));
  const XzBlocks blocks = *read_xz_blocks(dir / "f.xz").blocks;
  const UniqueFd fd = open_file(dir / "f.xz", O_RDONLY);
  ASSERT_TRUE(fd) << std::strerror(errno);
  // The last round, k = 6 for six blocks, starts past the end and expects nothing: `from` is then
  // the last block's start plus its 3 bytes, which equals the data size, and substr() accepts that
  // position.
  for (size_t k = 0; k <= blocks.blocks.size(); ++k) {
    const size_t from = blocks.blocks[std::min(k, blocks.blocks.size() - 1)].unpacked_offset +
                        (k == blocks.blocks.size() ? blocks.blocks.back().unpacked_size : 0);
    for (const size_t chunk : {size_t{1}, size_t{8192}, size_t{1} << 20}) {
      if (chunk == 1 && b.data.size() - from > 100000) continue;  // slow, and the small blocks suffice
      XzBlockSource to_end(fd.get(), blocks, k);
      EXPECT_EQ(read_all(to_end, chunk), b.data.substr(from)) << k << " " << chunk;
    }
    if (k == blocks.blocks.size()) continue;
    // An explicit end of k + 1 must stop the source at the block's boundary although more blocks
    // follow in the file.
    XzBlockSource one(fd.get(), blocks, k, k + 1);
    EXPECT_EQ(read_all(one, 8192), b.data.substr(from, blocks.blocks[k].unpacked_size)) << k;
  }
}

TEST(XzBlockSource, DamageFailsAfterTheGoodBytes) {
  TempDir dir;
  const BlockedBytes b = blocked_bytes();
  const std::string xz = testing::xz_compress_blocks(b.data, b.ends);
  write_file(dir / "good.xz", xz);
  // The list comes from the intact file and is used for all damaged ones, so the failures below
  // arise while decoding blocks and not while reading the index.
  const XzBlocks blocks = *read_xz_blocks(dir / "good.xz").blocks;
  const XzBlock& last = blocks.blocks.back();
  std::string damaged_data = xz;
  damaged_data[last.offset + last.size / 2] ^= 0x55;
  std::string damaged_header = xz;
  // The second byte of a block header is covered by the header's own CRC32, so the block fails
  // before any of its data is decoded.
  damaged_header[last.offset + 1] ^= 0x01;
  std::string damaged_check = xz;
  // The integrity check is the last part of a block, so this leaves the data itself intact and is
  // noticed only at the block's end.
  damaged_check[last.offset + last.size - 1] ^= 0x01;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"data", damaged_data},
      {"header", damaged_header},
      {"check", damaged_check},
      {"shrunk", xz.substr(0, last.offset + last.size / 2)},
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, c.bytes);
    const UniqueFd fd = open_file(dir / c.name, O_RDONLY);
    // Starts one block before the damaged one, so there are good bytes to deliver first.
    XzBlockSource src(fd.get(), blocks, blocks.blocks.size() - 2);
    std::string got;
    char buf[4096];
    bool failed = false;
    try {
      while (size_t n = src.read(buf, sizeof buf)) got.append(buf, n);
    } catch (const std::runtime_error&) {
      failed = true;
    }
    EXPECT_TRUE(failed) << c.name;
    const std::string expected = b.data.substr(blocks.blocks[blocks.blocks.size() - 2].unpacked_offset);
    // How much comes out before the failure is left open, so only the prefix of that length is
    // compared.
    EXPECT_EQ(got, expected.substr(0, got.size())) << c.name << ": only good bytes come out";
    EXPECT_THROW(src.read(buf, sizeof buf), std::runtime_error) << c.name << ": stays failed";
  }
}

TEST(OpenFromBlock, GivesTheWholeReadsRecordsFromThatBlockOn) {
  TempDir dir;
  const std::vector<Record> records = testing::mixed_records(30000);
  const size_t per_block = 4000;
  testing::write_blocked_history_file(dir / "f.xz", records, per_block);
  testing::write_history_file(dir / "old.xz", records);
  for (const char* name : {"f.xz", "old.xz"}) {
    const XzBlocksResult r = read_xz_blocks(dir / name);
    ASSERT_TRUE(r.blocks) << r.error;
    const auto whole = records_of(dir / name, nullptr, 0);
    EXPECT_TRUE(testing::same_records(whole.first, records));
    // With 4000 records a block, block 3 must begin at record 12,000. The file with a single block
    // has just k = 0, which gives everything, and k = 1, which gives nothing.
    for (size_t k = 0; k <= r.blocks->blocks.size(); ++k) {
      // Past the last block there is nothing to read.
      const size_t skip = k == r.blocks->blocks.size() ? records.size() : std::min(k * per_block, records.size());
      for (const auto mode : {RecordReader::Mode::kReadAhead, RecordReader::Mode::kDirect}) {
        const auto from = records_of(dir / name, &*r.blocks, k, mode);
        EXPECT_TRUE(testing::same_records(
            from.first, std::vector<Record>(records.begin() + static_cast<ptrdiff_t>(skip), records.end())))
            << name << " " << k;
        EXPECT_EQ(from.second, kEndOfStream) << name << " " << k;
      }
    }
  }
}

TEST(OpenFromBlock, DamageGivesTheWholeReadsErrorWithItsOffsets) {
  TempDir dir;
  std::vector<Record> records = testing::mixed_records(5000);
  std::string bytes = testing::msgpack_bytes(records);
  const std::vector<size_t> ends = testing::record_ends(records);
  // Breaks the second byte of record 4001, counting from 0, before compression, so the xz checks
  // still pass.
  bytes[ends[4000] + 1] = static_cast<char>(0xc1);  // never used in MessagePack
  // The cuts fall after 2000 and 4000 records, so block 2 begins with record 4000, the one good
  // record ahead of the broken one.
  write_file(dir / "f.xz", testing::xz_compress_blocks(bytes, {ends[1999], ends[3999]}));
  const XzBlocks blocks = *read_xz_blocks(dir / "f.xz").blocks;
  const auto whole = records_of(dir / "f.xz", nullptr, 0);
  const auto from = records_of(dir / "f.xz", &blocks, 2);
  EXPECT_NE(whole.second, kEndOfStream);
  // The texts must match exactly, so a position named in them has to count from the start of the
  // stream, not of the block.
  EXPECT_EQ(from.second, whole.second);
  EXPECT_TRUE(testing::same_records(from.first, std::vector<Record>(whole.first.begin() + 4000, whole.first.end())));
}

}  // namespace
}  // namespace tidemark::reader
