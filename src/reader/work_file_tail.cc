#include "reader/work_file_tail.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fileio/file_status.h"
#include "fileio/unique_fd.h"
#include "record/codec.h"
#include "record/memory_source.h"

namespace tidemark::reader {
namespace {

constexpr size_t kFirstTail = size_t{1} << 20;
/// How far into a tail a record boundary is looked for: far more than the
/// largest record but a header.
constexpr size_t kSearch = size_t{64} << 10;
constexpr int kRunToTrust = 3;

/// Every whole record of `bytes`, which start at a record boundary; at
/// most `limit` of them.
std::vector<Record> decode_all(std::string_view bytes, size_t limit = SIZE_MAX) {
  MemorySource source(bytes);
  RecordDecoder decoder(source);
  std::vector<Record> out;
  while (out.size() < limit) {
    DecodeResult r = decoder.decode_msgpack();
    if (r.unfit) continue;
    if (!r.record) break;
    out.push_back(std::move(*r.record));
  }
  return out;
}

/// The first offset of `bytes` from which kRunToTrust records in a row
/// decode, each a value that fits a record kind.
std::optional<size_t> first_boundary(std::string_view bytes) {
  const size_t end = std::min(bytes.size(), kSearch);
  for (size_t at = 0; at < end; ++at) {
    MemorySource source(bytes.substr(at));
    RecordDecoder decoder(source);
    int run = 0;
    while (run < kRunToTrust) {
      const DecodeResult r = decoder.decode_msgpack();
      if (!r.record) break;
      ++run;
    }
    if (run == kRunToTrust) return at;
  }
  return std::nullopt;
}

/// Bytes [at, at + size) of `fd`; an errno on failure.
int read_span(int fd, uint64_t at, size_t size, std::string& out) {
  out.resize(size);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read_at(fd, out.data() + got, size - got, at + got);
    if (n < 0) return errno;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return 0;
}

/// The next tail to try after `tail` bytes held `records` but not `span`
/// seconds: as many bytes as that span took at the rate of the tail, and a
/// quarter more, but at least twice as many.
size_t next_tail(size_t tail, const std::vector<Record>& records, double span) {
  size_t next = tail * 2;
  if (records.size() >= 2) {
    const double covered = get_t(records.back()) - get_t(records.front());
    if (covered > 0) next = std::max(next, static_cast<size_t>(static_cast<double>(tail) * span / covered * 1.25));
  }
  return next;
}

}  // namespace

WorkFileTail read_work_file_tail(const std::string& path, double span) {
  WorkFileTail out;
  const UniqueFd fd = open_file(path, O_RDONLY);
  const auto st = fd ? file_status(fd.get()) : std::nullopt;
  if (!st) {
    out.error = std::strerror(errno);
    return out;
  }
  const auto size = static_cast<size_t>(st->st_size);
  std::string bytes;
  for (size_t tail = kFirstTail;; tail = next_tail(tail, out.records, span)) {
    const size_t at = size > tail ? size - tail : 0;
    if (const int err = read_span(fd.get(), at, size - at, bytes)) {
      out.error = std::strerror(err);
      return out;
    }
    std::optional<size_t> start = 0;
    if (at > 0) start = first_boundary(bytes);
    if (start) {
      out.records = decode_all(std::string_view(bytes).substr(*start));
      out.from_start = at == 0;
      const bool covered = !out.records.empty() && get_t(out.records.front()) <= get_t(out.records.back()) - span;
      if (covered || out.from_start) break;
    } else if (at == 0) {
      break;
    }
  }
  // Keep only what the span asks for (and at least the newest record).
  if (!out.records.empty()) {
    const double from = get_t(out.records.back()) - span;
    const auto first =
        std::find_if(out.records.begin(), out.records.end(), [&](const Record& r) { return get_t(r) >= from; });
    out.records.erase(out.records.begin(), first);
  }
  return out;
}

}  // namespace tidemark::reader
