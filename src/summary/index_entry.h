#pragma once
// One entry of the history index: what was made once of a finished history
// file (its summary, the facts of its signals, where its xz blocks start in
// time), laid out so that a view reads only the parts it draws from.
//
// The bytes: a fixed lead (magic with this machine's byte order, format
// version, the head's length), the head (the file's name and identity:
// device, inode, size, modification time; the plausibility bound the
// summary was made under; a table of sections) with its CRC64, then the
// sections, each compressed on its own (zlib) with the CRC64 of its stored
// bytes in the table: the summary without its cells, one section per
// summary level, the facts, the blocks. A reader checks the head, then the
// sections it takes; a wrong magic, version, length or checksum, and bytes
// that do not parse as what they should be, make the entry unusable, with
// the reason.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fileio/unique_fd.h"
#include "reader/signal_facts.h"
#include "summary/file_summary.h"
#include "summary/summary_cache.h"

namespace tidemark::trend::serve {

/// Bump when the layout or the meaning of any part changes: entries of
/// another version are made again.
inline constexpr uint32_t kIndexFormatVersion = 1;

/// What an entry is made of (and what it is checked against when read).
struct IndexEntry {
  std::string name;          // the history file's base name
  FileKey key;               // its identity when the entry was made
  double latest = 0;         // records after this time were left out as implausible
  uint64_t implausible = 0;  // how many
  std::shared_ptr<const FileSummary> summary;
  std::shared_ptr<const reader::FileSignals> facts;
  std::vector<BlockTimes> blocks;
  std::vector<BlockStart> starts;  // read with the blocks
};

/// The entry's bytes.
std::string encode_entry(const IndexEntry& entry);

/// What a reader wants of an entry.
struct EntryWants {
  std::optional<size_t> summary_from;  // the summary with its levels from this one up (the finer ones empty)
  bool facts = false;
  bool blocks = false;  // the blocks and where a view takes up the file at each
  bool first = false;   // of the facts, only those of the file's first record (first_t, first_header)
  std::optional<size_t> summary_to = std::nullopt;  // the summary's levels up to this one only (the coarser ones empty)
  bool block_times_only = false;  // of the blocks, their times alone (not where a view takes up the file)
};

/// An entry read (the parts wanted), or why it cannot be used.
struct ReadEntry {
  std::optional<IndexEntry> entry;
  std::string error;
};

/// Reads the entry in the open file `fd` (of `size` bytes), taking only the
/// parts wanted; `summary.path` is set to `path`.
ReadEntry read_entry(int fd, uint64_t size, const EntryWants& wants, const std::string& path);

/// The same from bytes in memory (tests).
ReadEntry decode_entry(std::string_view bytes, const EntryWants& wants, const std::string& path);

}  // namespace tidemark::trend::serve
