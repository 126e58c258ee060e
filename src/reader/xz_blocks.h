#pragma once
// The xz blocks of a finished history file, and its decompressed bytes read
// from any block on. The recorder ends a block at a record boundary every few
// MiB (see bin/tidemark/xz_encoder.h), so a reader that wants only the end of
// a file can start at the block that holds its first record. Files written
// before that hold one block, and read as they always did.
//
// read_xz_blocks() trusts nothing but the file's own xz index, and only for a
// complete file of exactly one stream: anything else (a work file "….xz_"
// cut short, damage in the header, footer or index, a second stream) gives an
// error value, and the caller reads the whole stream instead.

#include <lzma.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reader/xz_source.h"
#include "record/codec.h"

namespace tidemark::reader {

/// One xz block, as the stream's index lists it.
struct XzBlock {
  uint64_t offset = 0;           // of its header in the file
  uint64_t size = 0;             // header, data, padding and check
  uint64_t unpadded_size = 0;    // the same without the padding
  uint64_t unpacked_offset = 0;  // of its first decompressed byte in the stream
  uint64_t unpacked_size = 0;    // decompressed bytes it holds
  friend bool operator==(const XzBlock&, const XzBlock&) = default;
};

/// The blocks of one complete single-stream xz file, in file order.
struct XzBlocks {
  std::vector<XzBlock> blocks;
  lzma_check check = LZMA_CHECK_NONE;  // the integrity check of every block
  uint64_t unpacked_size = 0;          // of the whole stream
};

/// The blocks, or why the file cannot be read block-wise.
struct XzBlocksResult {
  std::optional<XzBlocks> blocks;
  std::string error;  // set when blocks is empty
};

/// The block list of the file open at `fd` (read with pread: the file
/// position stays where it was).
XzBlocksResult read_xz_blocks(int fd);
/// The same for the file at `path`; a file that cannot be opened is an error.
XzBlocksResult read_xz_blocks(const std::string& path);

/// The decompressed bytes of blocks [first, end) of the file open at `fd`,
/// one block after another, each decoded by liblzma's block decoder with
/// its size checked against the index and its integrity check verified.
/// Reads the file with pread, 8192 bytes at a time; `fd` must stay open as
/// long as this source. Errors are XzSource's: read() throws
/// std::runtime_error, and every later call throws the same.
class XzBlockSource final : public FailOnceSource {
 public:
  static constexpr size_t kInputSize = 8192;

  XzBlockSource(int fd, const XzBlocks& blocks, size_t first, size_t end);
  /// From block `first` to the end of the stream.
  XzBlockSource(int fd, const XzBlocks& blocks, size_t first)
      : XzBlockSource(fd, blocks, first, blocks.blocks.size()) {}
  ~XzBlockSource() override;
  XzBlockSource(const XzBlockSource&) = delete;
  XzBlockSource& operator=(const XzBlockSource&) = delete;

  // read(): decompressed bytes; 0 after the last block.

 private:
  size_t decode(char* buf, size_t size) override;
  void start_block();
  void end_block();
  void refill();

  const int fd_;
  const lzma_check check_;
  const std::vector<XzBlock> blocks_;  // only those to read
  size_t next_ = 0;                    // the block to start next
  bool in_block_ = false;
  uint64_t in_pos_ = 0;  // next file offset to read of the current block
  uint64_t in_end_ = 0;  // end of the current block in the file
  lzma_stream strm_ = LZMA_STREAM_INIT;
  lzma_block block_{};  // the decoder writes the sizes it found here
  lzma_filter filters_[LZMA_FILTERS_MAX + 1]{};
  std::unique_ptr<uint8_t[]> in_;
};

}  // namespace tidemark::reader
