#pragma once
// Every record of a finished history file, read block by block on several
// threads, handed to a consumer in file order together with what each block
// holds: the facts an index of the file keeps so that a later read can start
// at the block that holds its window (RecordReader::open_from_block).
//
// Each block is decoded on its own, blocks spread over the threads, at most
// 2 × threads blocks ahead of the consumer (so memory holds the records of
// a few blocks, never of the whole file; a block of more than
// kMaxBlockInMemory decompressed bytes, such as the one block of a file
// written before blocks, is read piece by piece on the calling thread).
// The records given are exactly those a read of the whole stream gives, in
// the same order, followed by the same error if it ends in one:
//   - A block "ends whole" when its bytes decode as whole records exactly to
//     its end. The recorder's blocks always do. A block that does not (a file
//     recompressed by another xz tool with blocks anywhere) ends a value cut
//     short, which the next block completes: from there the file is read on
//     the calling thread, one block after another, and no later block is an
//     entry point even when one happens to start at a record boundary.
//   - Damage (xz or MessagePack) ends the records where the whole-stream read
//     ends them: the records before it, then its error.
// Values that fit no record kind are passed over, as RecordReader does.
//
// The consumer is called on the calling thread only; the worker threads are
// joined before scan_blocks() returns.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "reader/xz_blocks.h"
#include "record/record.h"

namespace tidemark::reader {

/// What one block holds: records are counted in the block where they end.
struct BlockFacts {
  size_t index = 0;
  uint64_t unpacked_offset = 0;
  uint64_t unpacked_size = 0;
  uint64_t records = 0;
  std::optional<double> first_t;  // of its first record; none without records
  std::optional<double> max_t;    // the largest get_t of its records
  bool whole = false;             // starts and ends at a record boundary (its bytes are whole records)
  /// A read may start here (open_from_block): it is block 0, or every block
  /// before it ended whole.
  bool entry = false;
};

class BlockScanConsumer {
 public:
  virtual ~BlockScanConsumer() = default;
  /// The next records in file order, those of one block at a time (a block
  /// may come in several calls); the consumer may move them away.
  virtual void records(std::vector<Record>& records) = 0;
  /// The facts of a block, after its last records.
  virtual void block_done(const BlockFacts& facts) = 0;
};

/// Decompressed bytes above which a block is read piece by piece on the
/// calling thread instead of whole on a worker.
inline constexpr uint64_t kMaxBlockInMemory = 64u << 20;

/// Scans the file open at `fd` (kept open until it returns), whose blocks
/// read_xz_blocks() gave, on `threads` worker threads (at least one).
/// Returns nothing when the records ran to the clean end of the stream, else
/// the error that ended them, as RecordReader::next() words it. The block in
/// which the error stands gets no block_done().
std::optional<std::string> scan_blocks(int fd, const XzBlocks& blocks, BlockScanConsumer& consumer,
                                       unsigned threads = 2);

}  // namespace tidemark::reader
