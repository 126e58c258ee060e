#pragma once
// The records of the last minutes of the history, file markers included,
// in chunks that never change once made: a request takes the list of
// chunks and reads it unlocked. Each chunk knows what came before it (the
// marker of the file it belongs to, its header or the footer of a file that
// ended, and each signal's last record since), so a view reads only from a
// little before its start; and where each signal's records lie in it, so a
// pass that wants a few signals reads only theirs. Not thread-safe: its
// owner guards it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "record/record.h"
#include "summary/file_summary.h"

namespace tidemark::trend::serve {

/// About the bytes a record holds, its strings included.
size_t record_bytes(const Record& r);

struct RecentRecords {
  /// What came before a chunk.
  struct Before {
    std::optional<Record> marker;
    std::map<std::string, Record> last;
    size_t bytes() const;
  };
  struct Chunk {
    Before before;
    std::vector<Record> records;
    double last_t = -std::numeric_limits<double>::infinity();          // the latest time of its records
    std::unordered_map<std::string, std::vector<uint32_t>> positions;  // each signal's records
    std::vector<uint32_t> markers;                                     // the file markers
    size_t bytes = sizeof(Chunk);  // about: what `records` and the index hold besides

    explicit Chunk(const Before& b) : before(b) { bytes += before.bytes(); }
    void add(Record r);
  };
  using Chunks = std::deque<std::shared_ptr<const Chunk>>;

  /// Appends records to `chunks` in chunks of at most 4096 records, keeping
  /// `state` (what came before the next chunk) and `bytes` up to date.
  struct Writer {
    Before& state;
    Chunks& chunks;
    size_t& bytes;
    std::shared_ptr<Chunk> chunk = std::make_shared<Chunk>(state);

    void add(Record r);
    void flush();
  };

  Chunks chunks;
  size_t bytes = 0;  // of the chunks
  Before state;      // after the last chunk
  std::string file;  // the path of the work file read last, whose records end the store
  // The finished file that the work file read before this one became, with
  // its finest level, while views that follow still reach into it.
  std::string previous_path;
  std::shared_ptr<const FileSummary> previous;
  std::string seeded;  // the work file whose finished file before it was read in (or tried)

  /// Drops the oldest chunks (never the last) while they end before
  /// `cutoff` or the chunks hold more than `max_bytes`; forgets `previous`
  /// once it ends before `cutoff`.
  void trim(double cutoff, size_t max_bytes);
};

}  // namespace tidemark::trend::serve
