#include "reader/appended_records.h"

#include <fcntl.h>

#include <algorithm>

#include "fileio/file_status.h"
#include "record/memory_source.h"
#include "record/whole_values.h"

namespace tidemark::reader {
namespace {

constexpr size_t kReadBytes = 8u << 20;  // bytes read at a time

}  // namespace

bool AppendedRecords::read(const std::function<bool(DecodeResult&)>& take) {
  if (done_) return true;
  const UniqueFd fd = open_file(path_, O_RDONLY);
  if (!fd) return false;
  const auto st = file_status(fd.get());
  if (!st || static_cast<uint64_t>(st->st_dev) != dev_ || static_cast<uint64_t>(st->st_ino) != ino_) return false;
  const auto size = static_cast<uint64_t>(st->st_size);
  std::string buf;
  while (offset_ < size && !done_) {
    if (!read_chunk(fd.get(), size, buf, take)) break;
  }
  return true;
}

/// Reads and hands over the whole values of one read at the offset; false
/// when nothing more is there to read now.
bool AppendedRecords::read_chunk(int fd, uint64_t size, std::string& buf,
                                 const std::function<bool(DecodeResult&)>& take) {
  const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadBytes, size - offset_));
  buf.resize(want);
  const ssize_t got = read_at(fd, buf.data(), want, offset_);
  if (got <= 0) return false;
  buf.resize(static_cast<size_t>(got));
  const WholeValues whole = whole_msgpack_values(buf.data(), buf.size());
  MemorySource source(std::string_view(buf.data(), whole.bytes));
  RecordDecoder decoder(source);
  for (;;) {
    DecodeResult r = decoder.decode_msgpack();
    if (!r.record && !r.unfit) {
      if (!r.at_end()) damage_ = r.error;
      break;
    }
    if (!take(r)) {
      done_ = true;
      break;
    }
  }
  if (whole.damage && !damage_) damage_ = whole.damage;
  if (damage_) done_ = true;
  const bool to_the_end = offset_ + buf.size() >= size;
  offset_ += whole.bytes;
  // A value still being written at the end waits for the next read.
  return whole.bytes > 0 && !(whole.bytes < buf.size() && to_the_end);
}

}  // namespace tidemark::reader
