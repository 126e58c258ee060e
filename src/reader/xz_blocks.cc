/*
 * Reads the block list of an xz file from its end and decodes chosen blocks without touching the
 * ones before them. read_xz_blocks() goes from the footer to the index, whose size the footer
 * gives, and turns each index entry into file and stream offsets. XzBlockSource then walks its
 * copy of those entries: decode() starts a block, refills input within that block's bounds and
 * closes it when liblzma reports its end. The list functions return errors as text, while the
 * source throws them.
 */
#include "reader/xz_blocks.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "fileio/file_status.h"
#include "fileio/unique_fd.h"

namespace tidemark::reader {
namespace {

struct IndexDeleter {
  void operator()(lzma_index* i) const { lzma_index_end(i, nullptr); }
};
using IndexPtr = std::unique_ptr<lzma_index, IndexDeleter>;

XzBlocksResult failed(std::string why) { return {std::nullopt, std::move(why)}; }

/// Reads exactly `size` bytes at `offset`; false (errno set, or 0 for a
/// file that ends first) when it cannot.
bool read_exactly(int fd, uint8_t* buf, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = read_at(fd, reinterpret_cast<char*>(buf), size, offset);
    if (n <= 0) {
      // errno keeps its old value when a read merely hits the end of the file, so it is cleared
      // here; read_error() takes 0 to mean truncated.
      if (n == 0) errno = 0;
      return false;
    }
    buf += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

std::string read_error(std::string_view what) {
  return std::string(what) + ": " + (errno == 0 ? std::string(kXzTruncated) : std::strerror(errno));
}

/// The stream flags of the header and footer of a file of `size` bytes,
/// checked against each other; the footer's backward size leads to the index.
std::string read_stream_flags(int fd, uint64_t size, lzma_stream_flags& footer) {
  uint8_t buf[LZMA_STREAM_HEADER_SIZE];
  if (size < 2 * LZMA_STREAM_HEADER_SIZE) return "too short for a complete xz stream";
  if (!read_exactly(fd, buf, sizeof buf, 0)) return read_error("cannot read the xz stream header");
  lzma_stream_flags header;
  if (const lzma_ret ret = lzma_stream_header_decode(&header, buf); ret != LZMA_OK) return xz_error_text(ret);
  if (!read_exactly(fd, buf, sizeof buf, size - sizeof buf)) return read_error("cannot read the xz stream footer");
  if (lzma_stream_footer_decode(&footer, buf) != LZMA_OK) return "no xz stream footer: the stream is cut short";
  if (lzma_stream_flags_compare(&header, &footer) != LZMA_OK) return "xz stream header and footer disagree";
  // This keeps the offset computed in read_index() from wrapping below zero and bounds its buffer
  // by the file size. With 12-byte headers, a 100-byte file can hold an index of at most 76 bytes,
  // which would start at offset 12.
  if (footer.backward_size > size - 2 * LZMA_STREAM_HEADER_SIZE) return "xz index larger than the file";
  return {};
}

/// The index that ends at the footer of a file of `size` bytes.
std::string read_index(int fd, uint64_t size, const lzma_stream_flags& footer, IndexPtr& index) {
  const uint64_t index_size = footer.backward_size;
  std::vector<uint8_t> buf(index_size);
  if (!read_exactly(fd, buf.data(), buf.size(), size - LZMA_STREAM_HEADER_SIZE - index_size)) {
    return read_error("cannot read the xz index");
  }
  lzma_index* decoded = nullptr;
  uint64_t memlimit = UINT64_MAX;
  size_t pos = 0;
  const lzma_ret ret = lzma_index_buffer_decode(&decoded, &memlimit, nullptr, buf.data(), &pos, buf.size());
  // Ownership passes to the smart pointer before any check, so each early return below frees the
  // index.
  index.reset(decoded);
  if (ret != LZMA_OK || pos != buf.size()) return "xz index is corrupt";
  if (lzma_index_stream_flags(index.get(), &footer) != LZMA_OK) return "xz index is corrupt";
  // The size worked out from the index covers its own stream only. A stream in front of this one
  // makes the real file larger and is caught here.
  if (lzma_index_file_size(index.get()) != size) return "not exactly one xz stream";
  return {};
}

XzBlocks blocks_of(const lzma_index* index, lzma_check check) {
  XzBlocks out;
  out.check = check;
  lzma_index_iter iter;
  lzma_index_iter_init(&iter, index);
  // lzma_index_iter_next() returns true when there is no further block, hence the negation.
  while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
    out.blocks.push_back({iter.block.compressed_file_offset, iter.block.total_size, iter.block.unpadded_size,
                          iter.block.uncompressed_file_offset, iter.block.uncompressed_size});
  }
  out.unpacked_size = lzma_index_uncompressed_size(index);
  return out;
}

}  // namespace

// The type check comes before the size is used, since st_size is the content length only for a
// regular file. The footer filled in by the first step is the input of the second. The result is
// copied out of the index, which is freed on return.
XzBlocksResult read_xz_blocks(int fd) {
  const auto st = file_status(fd);
  if (!st) return failed(std::strerror(errno));
  if (!S_ISREG(st->st_mode)) return failed("not a regular file");
  const auto size = static_cast<uint64_t>(st->st_size);
  lzma_stream_flags footer;
  if (auto error = read_stream_flags(fd, size, footer); !error.empty()) return failed(std::move(error));
  IndexPtr index;
  if (auto error = read_index(fd, size, footer, index); !error.empty()) return failed(std::move(error));
  return {blocks_of(index.get(), footer.check), {}};
}

XzBlocksResult read_xz_blocks(const std::string& path) {
  const UniqueFd fd = open_file(path, O_RDONLY);
  if (!fd) return failed(std::strerror(errno));
  return read_xz_blocks(fd.get());
}

// Both bounds are clamped to the list, so a `first` at or past its end gives an empty source whose
// reads return 0; `first` must not be greater than `end`. The entries are copied, so `blocks` may
// go away afterwards, unlike `fd`.
XzBlockSource::XzBlockSource(int fd, const XzBlocks& blocks, size_t first, size_t end)
    : fd_(fd),
      check_(blocks.check),
      blocks_(blocks.blocks.begin() + static_cast<ptrdiff_t>(std::min(first, blocks.blocks.size())),
              blocks.blocks.begin() + static_cast<ptrdiff_t>(std::min(end, blocks.blocks.size()))),
      in_(new uint8_t[kInputSize]) {}

// The filter options are still held here if start_block() threw after decoding a header but before
// releasing them.
XzBlockSource::~XzBlockSource() {
  lzma_end(&strm_);
  lzma_filters_free(filters_, nullptr);
}

size_t XzBlockSource::decode(char* buf, size_t size) {
  strm_.next_out = reinterpret_cast<uint8_t*>(buf);
  strm_.avail_out = size;
  // Loops until at least one byte is out, because 0 tells the caller that the source has ended. A
  // call that only consumes input, or that finishes a block without output, must not return yet.
  while (strm_.avail_out == size && size > 0) {
    if (!in_block_) {
      if (next_ == blocks_.size()) break;
      start_block();
    }
    if (strm_.avail_in == 0) refill();
    const lzma_ret ret = lzma_code(&strm_, LZMA_RUN);
    if (ret == LZMA_STREAM_END) {
      end_block();
    } else if (ret != LZMA_OK) {
      throw std::runtime_error(xz_error_text(ret));
    }
  }
  return size - strm_.avail_out;
}

// Decodes the header of the next block and sets the block decoder up for
// its data, whose size the index gives.
void XzBlockSource::start_block() {
  const XzBlock& b = blocks_[next_];
  uint8_t header[LZMA_BLOCK_HEADER_SIZE_MAX];
  // The first byte encodes the header's length as (byte + 1) * 4, so 2 means 12 bytes, and the
  // largest value, 255, gives 1024, which still fits the buffer.
  if (!read_exactly(fd_, header, 1, b.offset)) throw std::runtime_error(read_error("cannot read an xz block"));
  lzma_filters_free(filters_, nullptr);
  block_ = lzma_block{};
  block_.version = 1;
  block_.check = check_;
  block_.filters = filters_;
  block_.header_size = lzma_block_header_size_decode(header[0]);
  // A zero byte marks an index, not a block. Keeping the header within the block's size also
  // ensures in_pos_ never starts beyond in_end_, on which the subtraction in refill() relies.
  if (header[0] == 0 || block_.header_size > b.size) throw std::runtime_error(xz_error_text(LZMA_DATA_ERROR));
  if (!read_exactly(fd_, header + 1, block_.header_size - 1, b.offset + 1)) {
    throw std::runtime_error(read_error("cannot read an xz block"));
  }
  lzma_ret ret = lzma_block_header_decode(&block_, nullptr, header);
  // Derives the compressed size from the index's unpadded size, or compares the two if the header
  // states one, so the decoder is held to what the index says.
  if (ret == LZMA_OK) ret = lzma_block_compressed_size(&block_, b.unpadded_size);
  if (ret == LZMA_OK) ret = lzma_block_decoder(&strm_, &block_);
  // The arguments come from the file's content, so a complaint about invalid arguments is reported
  // as corrupt data.
  if (ret != LZMA_OK) throw std::runtime_error(xz_error_text(ret == LZMA_PROG_ERROR ? LZMA_DATA_ERROR : ret));
  lzma_filters_free(filters_, nullptr);  // the decoder holds what it needs
  in_pos_ = b.offset + block_.header_size;
  in_end_ = b.offset + b.size;
  strm_.avail_in = 0;
  in_block_ = true;
}

void XzBlockSource::end_block() {
  // The decoded size is known only once the block has ended. next_ still points at this block
  // until the increment below.
  if (block_.uncompressed_size != blocks_[next_].unpacked_size) {
    throw std::runtime_error(xz_error_text(LZMA_DATA_ERROR));
  }
  in_block_ = false;
  ++next_;
}

void XzBlockSource::refill() {
  // Input stops at the block's end, so no byte of the next block enters the decoder: 20,000 bytes
  // left are read as 8192, 8192 and 3616.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(kInputSize, in_end_ - in_pos_));
  // With no new input, repeated lzma_code() calls end in LZMA_BUF_ERROR, which decode() throws as
  // a truncated stream, so its loop cannot spin forever.
  if (want == 0) return;  // the decoder reports a block that needs more
  if (!read_exactly(fd_, in_.get(), want, in_pos_)) throw std::runtime_error(read_error("cannot read an xz block"));
  in_pos_ += want;
  strm_.next_in = in_.get();
  strm_.avail_in = want;
}

}  // namespace tidemark::reader
