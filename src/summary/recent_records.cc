/*
 * Builds and trims the in-memory store of recent records. Adding a record first updates the
 * running state, then the open chunk; a flush publishes that chunk and opens the next with a copy
 * of the state, so a replay can begin at any chunk. Byte counts are estimates, kept in step as
 * chunks come and go.
 */
#include "summary/recent_records.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "reader/key_filter.h"

namespace tidemark::trend::serve {
namespace {

constexpr size_t kChunkRecords = 4096;  // records per chunk, at most

}  // namespace

size_t record_bytes(const Record& r) {
  size_t n = sizeof(Record);
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, HeaderRecord>) {
          for (const auto* keys : {&x.keys, &x.aggregated_keys}) {
            n += keys->capacity() * sizeof(std::string);
            for (const auto& k : *keys) n += heap_bytes(k);
          }
        } else if constexpr (std::is_same_v<T, RangeRecord> || std::is_same_v<T, ValueRecord>) {
          n += heap_bytes(x.k);
        }
      },
      r);
  return n;
}

size_t RecentRecords::Before::bytes() const {
  size_t n = sizeof(Before) + (marker ? record_bytes(*marker) : 0);
  for (const auto& [name, r] : last) n += 64 + heap_bytes(name) + record_bytes(r);
  return n;
}

void RecentRecords::Chunk::add(Record r) {
  const auto at = static_cast<uint32_t>(records.size());
  if (const std::string* name = reader::signal_name(r)) {
    auto& p = positions[*name];
    if (p.empty()) bytes += 64 + heap_bytes(*name);
    p.push_back(at);
  } else {
    markers.push_back(at);
  }
  bytes += record_bytes(r) + sizeof(uint32_t);
  last_t = std::max(last_t, get_t(r));
  // Moved last, because the index, the byte count and the time above are all taken from `r`.
  records.push_back(std::move(r));
}

void RecentRecords::Writer::add(Record r) {
  if (const std::string* name = reader::signal_name(r)) {
    state.last.insert_or_assign(*name, r);
  } else {
    state.marker = r;
    // A marker starts a new file, so the last records of the signals before it are not carried
    // past it.
    state.last.clear();
  }
  chunk->add(std::move(r));
  if (chunk->records.size() >= kChunkRecords) flush();
}

void RecentRecords::Writer::flush() {
  // No empty chunk is ever published: trim() reads the last record of the front chunk.
  if (chunk->records.empty()) return;
  bytes += chunk->bytes;
  chunks.push_back(std::move(chunk));
  chunk = std::make_shared<Chunk>(state);
}

void RecentRecords::trim(double cutoff, size_t max_bytes) {
  // With three chunks of 300 bytes and a limit of 500, two are dropped (900, 600, 300). A single
  // chunk stays even when it is over the limit or too old.
  while (chunks.size() > 1 && (get_t(chunks.front()->records.back()) < cutoff || bytes > max_bytes)) {
    bytes -= chunks.front()->bytes;
    chunks.pop_front();
  }
  if (previous && *previous->last_t < cutoff) {
    previous.reset();
    previous_path.clear();
  }
}

}  // namespace tidemark::trend::serve
