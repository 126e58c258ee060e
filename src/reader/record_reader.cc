/*
 * Builds the chain that turns a file into records: the file itself or an xz decompressor over it,
 * then possibly a read-ahead thread, then the record decoder. Both ways of opening end in the one
 * private constructor and differ in whether a block list is given. A failed open comes back as
 * error text without a reader.
 */
#include "reader/record_reader.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "fileio/file_status.h"
#include "history/history_format.h"
#include "reader/parallel_blocks.h"

namespace tidemark::reader {

Encoding encoding_of(std::string_view path, bool whole_window) {
  return whole_window && is_msgpack_work_file(path) ? Encoding::kPlain : Encoding::kXz;
}

// Both conditions are needed: the same truncation under a name without the work suffix does not
// count, nor does another error in a work file.
bool cut_while_written(std::string_view path, std::string_view error) {
  return path.ends_with(kXzWorkSuffix) && error.find(kXzTruncated) != std::string_view::npos;
}

// Members are built in declaration order, and source() looks at xz_ and file_, so both must come
// before ahead_ and decoder_. A block list gets no ReadAhead on top, since in that mode
// ParallelBlockSource has threads of its own.
RecordReader::RecordReader(UniqueFd fd, Encoding encoding, Mode mode, BlockStart from_block)
    : file_(std::move(fd)),
      xz_(decompressor(encoding, mode, from_block)),
      ahead_(mode == Mode::kReadAhead && from_block.blocks == nullptr ? std::make_unique<ReadAhead>(source())
                                                                      : nullptr),
      decoder_(ahead_ ? static_cast<ByteSource&>(*ahead_) : source(), first_offset(from_block)) {}

// With two blocks at 0 and 50000 and 120000 bytes in all, first = 1 gives 50000 and first = 2,
// past the last, gives 120000.
uint64_t RecordReader::first_offset(BlockStart from_block) {
  if (from_block.blocks == nullptr) return 0;
  const auto& blocks = from_block.blocks->blocks;
  return from_block.first < blocks.size() ? blocks[from_block.first].unpacked_offset : from_block.blocks->unpacked_size;
}

std::unique_ptr<ByteSource> RecordReader::decompressor(Encoding encoding, Mode mode, BlockStart from_block) {
  // Null makes source() fall back to file_.
  if (encoding == Encoding::kPlain) return nullptr;
  if (from_block.blocks == nullptr) return std::make_unique<XzSource>(file_);
  if (mode == Mode::kReadAhead) {
    // Its threads read ahead: the blocks are decoded side by side.
    return std::make_unique<ParallelBlockSource>(file_.fd(), *from_block.blocks, from_block.first,
                                                 ParallelBlockSource::default_threads(), from_block.expected_end);
  }
  return std::make_unique<XzBlockSource>(file_.fd(), *from_block.blocks, from_block.first);
}

// The open descriptor keeps a removed file readable, with a link count of 0. A failed status call
// gives false.
bool RecordReader::removed() const {
  const auto st = file_status(file_.fd());
  return st && st->st_nlink == 0;
}

RecordReader::Opened RecordReader::open(const std::string& path, Encoding encoding, Mode mode) {
  UniqueFd fd = open_file(path, O_RDONLY);
  if (!fd) return {nullptr, std::strerror(errno)};
  return {std::unique_ptr<RecordReader>(new RecordReader(std::move(fd), encoding, mode, {nullptr, 0, 0})), {}};
}

RecordReader::Opened RecordReader::open_from_block(const std::string& path, const XzBlocks& blocks, size_t first,
                                                   Mode mode, size_t expected_end) {
  UniqueFd fd = open_file(path, O_RDONLY);
  if (!fd) return {nullptr, std::strerror(errno)};
  return {std::unique_ptr<RecordReader>(
              new RecordReader(std::move(fd), Encoding::kXz, mode, {&blocks, first, expected_end})),
          {}};
}

FirstRecord read_first_record(const std::string& path, Encoding encoding) {
  FirstRecord out;
  auto opened = RecordReader::open(path, encoding, RecordReader::Mode::kDirect);
  if (!opened.reader) {
    out.result.error = std::move(opened.error);
    return out;
  }
  // Set before decoding: a file that opens but yields no record still counts as opened, with the
  // reason in result.
  out.opened = true;
  out.result = opened.reader->next();
  return out;
}

}  // namespace tidemark::reader
