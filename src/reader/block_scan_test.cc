/*
 * Writes xz files whose records and block cuts are known, scans them on several thread counts, and
 * compares the outcome with the records written or with a plain read of the whole stream. The
 * helper scan() lists the blocks, opens the file and lets a Collected consumer gather records and
 * facts. The facts are then recomputed from the gathered records, using the running total noted at
 * each block's end to tell which records belong to which block.
 */
#include "reader/block_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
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

/// What a scan handed over, checked for the order of the calls as it goes.
struct Collected final : BlockScanConsumer {
  std::vector<Record> all;
  std::vector<BlockFacts> blocks;
  std::vector<size_t> block_ends;  // records handed over when each block was done

  void records(std::vector<Record>& batch) override {
    for (auto& r : batch) all.push_back(std::move(r));
  }
  void block_done(const BlockFacts& facts) override {
    // The blocks stored so far are counted before this one is added, so the count is the index due
    // next; a skipped, repeated or swapped block fails here.
    EXPECT_EQ(facts.index, blocks.size()) << "blocks in file order";
    blocks.push_back(facts);
    // A running total, not a count per block: blocks of 3000 records leave 3000, 6000, 9000.
    block_ends.push_back(all.size());
  }
};

struct Scanned {
  Collected got;
  std::optional<std::string> error;
};

Scanned scan(const std::string& path, unsigned threads) {
  const XzBlocksResult r = read_xz_blocks(path);
  EXPECT_TRUE(r.blocks) << r.error;
  Scanned s;
  // EXPECT_TRUE lets the function go on after a failure, so this return keeps the empty optional
  // from being dereferenced below.
  if (!r.blocks) return s;
  // The descriptor has to stay open until scan_blocks() returns, because the workers read through
  // it.
  const UniqueFd fd = open_file(path, O_RDONLY);
  s.error = scan_blocks(fd.get(), *r.blocks, s.got, threads);
  return s;
}

/// The records of a whole-stream read and its error (none at the clean end).
std::pair<std::vector<Record>, std::optional<std::string>> whole_read(const std::string& path) {
  auto opened = RecordReader::open(path);
  std::vector<Record> out;
  for (;;) {
    DecodeResult r = opened.reader->next();
    // A clean end becomes nullopt, the same form scan_blocks() returns, so the two results can be
    // compared directly.
    if (!r.record) return {out, r.at_end() ? std::nullopt : std::optional(r.error)};
    out.push_back(std::move(*r.record));
  }
}

/// Checks the facts of each block against the records handed over with it.
void expect_facts_match(const Scanned& s) {
  // The records of block k are those from `from` up to, not including, `to`.
  size_t from = 0;
  for (size_t k = 0; k < s.got.blocks.size(); ++k) {
    const BlockFacts& f = s.got.blocks[k];
    const size_t to = s.got.block_ends[k];
    EXPECT_EQ(f.records, to - from) << k;
    if (to > from) {
      EXPECT_EQ(f.first_t, get_t(s.got.all[from])) << k;
      double max_t = get_t(s.got.all[from]);
      // Takes the maximum over the whole block rather than the last record's time, so the check
      // does not rely on times rising in file order.
      for (size_t i = from; i < to; ++i) max_t = std::max(max_t, get_t(s.got.all[i]));
      EXPECT_EQ(f.max_t, max_t) << k;
    } else {
      EXPECT_FALSE(f.first_t) << k;
    }
    from = to;
  }
}

TEST(BlockScan, RecordBoundaryBlocksAreEveryOneAnEntryPoint) {
  TempDir dir;
  const std::vector<Record> records = testing::mixed_records(50000);
  const size_t per_block = 3000;
  testing::write_blocked_history_file(dir / "f.xz", records, per_block);
  // The scan may run 2 × threads blocks ahead, here 2, 4 and 10. With 50000 records in 17 blocks,
  // the last holding 2000, the workers have to wait for the consumer in each case.
  for (const unsigned threads : {1u, 2u, 5u}) {
    const Scanned s = scan(dir / "f.xz", threads);
    EXPECT_FALSE(s.error) << *s.error;
    EXPECT_TRUE(testing::same_records(s.got.all, records)) << threads;
    ASSERT_EQ(s.got.blocks.size(), (records.size() + per_block - 1) / per_block);
    const XzBlocks blocks = *read_xz_blocks(dir / "f.xz").blocks;
    for (size_t k = 0; k < s.got.blocks.size(); ++k) {
      const BlockFacts& f = s.got.blocks[k];
      EXPECT_TRUE(f.whole && f.entry) << k;
      EXPECT_EQ(f.unpacked_offset, blocks.blocks[k].unpacked_offset);
      EXPECT_EQ(f.records, std::min(per_block, records.size() - k * per_block)) << k;
      // An entry point's first time is where a reader started there begins.
      EXPECT_EQ(f.first_t, get_t(records[k * per_block])) << k;
    }
    expect_facts_match(s);
  }
}

TEST(BlockScan, BlocksAnywhereGiveTheSameRecordsAndNoEntryAfterACut) {
  TempDir dir;
  const std::vector<Record> records = testing::mixed_records(40000);
  const std::string bytes = testing::msgpack_bytes(records);
  // ends[i] is the stream offset just past record i, so a cut there falls between records and one
  // a few bytes later falls inside record i + 1.
  const std::vector<size_t> ends = testing::record_ends(records);
  // Blocks 0 and 1 end at records, block 2 inside one, block 4 at one, the rest inside.
  const std::vector<size_t> cuts = {ends[999],        ends[4999],  ends[8000] + 5,
                                    ends[12000] + 17, ends[20000], ends[30000] + 1};
  write_file(dir / "cut.xz", testing::xz_compress_blocks(bytes, cuts));
  // And as xz itself cuts blocks, every 64 KiB.
  write_file(dir / "plain", bytes);
  const auto xz = testing::run(testing::command_of({"/usr/bin/xz", "-T2", "--block-size=65536", "-k", dir / "plain"}));
  ASSERT_EQ(xz.status, 0) << xz.err;

  for (const char* name : {"cut.xz", "plain.xz"}) {
    const Scanned s = scan(dir / name, 2);
    EXPECT_FALSE(s.error) << name << ": " << *s.error;
    EXPECT_TRUE(testing::same_records(s.got.all, records)) << name;
    const auto first_cut = std::find_if(s.got.blocks.begin(), s.got.blocks.end(), [](auto& f) { return !f.whole; });
    // Without a cut block the checks below would show nothing about reading on after one.
    ASSERT_NE(first_cut, s.got.blocks.end()) << name;
    for (auto f = s.got.blocks.begin(); f != s.got.blocks.end(); ++f) {
      // The first cut block still starts at a record boundary, so it is an entry point itself. In
      // cut.xz blocks 0 to 2 are entries and later ones are not, not even block 5, which starts
      // right after record 20000.
      EXPECT_EQ(f->entry, f <= first_cut) << name << " block " << f->index;
    }
    if (std::string(name) == "cut.xz") {
      EXPECT_EQ(first_cut->index, 2u);
    }
    expect_facts_match(s);
  }
}

TEST(BlockScan, DamageEndsTheRecordsAsTheWholeReadDoes) {
  TempDir dir;
  const std::vector<Record> records = testing::mixed_records(30000);
  std::string bytes = testing::msgpack_bytes(records);
  const std::vector<size_t> ends = testing::record_ends(records);
  const std::vector<size_t> block_ends = {ends[4999], ends[9999], ends[14999], ends[19999]};

  std::string bad_record = bytes;
  // This is the second byte of record 12346, in the middle of block 2, so the records before it in
  // that block must still be handed over.
  bad_record[ends[12345] + 1] = static_cast<char>(0xc1);  // no MessagePack byte
  // The xz stream stays intact and only the last value is incomplete, so the error comes from the
  // bytes left over after the final block.
  std::string cut_at_end = bytes.substr(0, bytes.size() - 3);
  std::string unfit = bytes;  // a whole value of no record kind, passed over
  unfit.insert(ends[7000], "\x91\x01");
  std::vector<size_t> unfit_ends = block_ends;
  // Ends behind the two inserted bytes move by 2, which keeps each block ending at a record
  // boundary.
  for (auto& e : unfit_ends) e += e > ends[7000] ? 2 : 0;

  write_file(dir / "bad_record.xz", testing::xz_compress_blocks(bad_record, block_ends));
  write_file(dir / "cut_at_end.xz", testing::xz_compress_blocks(cut_at_end, block_ends));
  write_file(dir / "unfit.xz", testing::xz_compress_blocks(unfit, unfit_ends));
  std::string xz = testing::xz_compress_blocks(bytes, block_ends);
  write_file(dir / "good.xz", xz);
  const XzBlocks blocks = *read_xz_blocks(dir / "good.xz").blocks;
  // Flipping one bit mid-block leaves the xz index intact, so the blocks can still be listed.
  // Blocks 0 to 2 hold 3 × 5000 = 15000 records, the number checked below.
  xz[blocks.blocks[3].offset + blocks.blocks[3].size / 2] ^= 0x20;  // inside block 3's data
  write_file(dir / "bad_xz.xz", xz);

  for (const char* name : {"bad_record.xz", "cut_at_end.xz", "unfit.xz", "bad_xz.xz"}) {
    const auto whole = whole_read(dir / name);
    for (const unsigned threads : {1u, 2u}) {
      const Scanned s = scan(dir / name, threads);
      // Compares the full error text, and for unfit.xz that both reads end without one.
      EXPECT_EQ(s.error, whole.second) << name;
      if (std::string(name) == "bad_xz.xz") {
        // Like the whole read, it gives what the damaged block decoded to
        // before its damage showed; the blocks before it are intact.
        ASSERT_GE(s.got.all.size(), 15000u);
        EXPECT_TRUE(testing::same_records(std::vector<Record>(s.got.all.begin(), s.got.all.begin() + 15000),
                                          std::vector<Record>(records.begin(), records.begin() + 15000)));
      } else {
        EXPECT_TRUE(testing::same_records(s.got.all, whole.first)) << name;
      }
    }
  }
}

TEST(BlockScan, OneBlockFileOfBeforeAndAnEmptyFile) {
  TempDir dir;
  const std::vector<Record> records = testing::mixed_records(20000);
  testing::write_history_file(dir / "old.xz", records);
  const Scanned s = scan(dir / "old.xz", 2);
  EXPECT_FALSE(s.error);
  EXPECT_TRUE(testing::same_records(s.got.all, records));
  ASSERT_EQ(s.got.blocks.size(), 1u);
  EXPECT_TRUE(s.got.blocks[0].whole && s.got.blocks[0].entry);
  expect_facts_match(s);

  // The recorder's file of no records: a stream without blocks.
  write_file(dir / "empty.xz", testing::xz_compress(""));
  // With no blocks no worker is started and the consumer is never called.
  const Scanned e = scan(dir / "empty.xz", 2);
  EXPECT_FALSE(e.error);
  EXPECT_TRUE(e.got.all.empty());
  EXPECT_TRUE(e.got.blocks.empty());
}

}  // namespace
}  // namespace tidemark::reader
