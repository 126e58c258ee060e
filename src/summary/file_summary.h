#pragma once
// What the trend server keeps of one history file: per signal its buckets
// at a few fixed resolutions (a pyramid), each level's cells aligned to
// multiples of their width since 1970, so that a view whose bucket width is
// a multiple of a level's width is drawn from the cells alone: min and max
// exact, the mean time-weighted, the value at each cell's end. The finest
// level comes from a TrendBuilder with a fixed cell width over the file's
// records alone (a value holds until the signal's next record or the file's
// end, stalls are gaps); each coarser level merges whole cells of the one
// below it. Every level keeps its cells as CellRuns (cell_runs.h): runs of
// equal cells once, exactly as they were merged. A summary never changes
// once made; it is shared read-only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reader/signal_facts.h"
#include "summary/cell_runs.h"
#include "trend/bucket.h"
#include "trend/signal_series.h"
#include "trend/trend_builder.h"

namespace tidemark::trend::serve {

/// Cell widths of the levels, finest first: in ticks of a quarter second
/// (each divides the next) and in seconds. The finest level is kept only
/// for the file being written and the one before it (the views that follow
/// it); a finished file's summary starts at kFinishedLevel.
inline constexpr std::array<int64_t, 6> kLevelTicks = {1, 4, 40, 240, 2400, 14400};
inline constexpr double kTick = 0.25;
inline constexpr size_t kLevels = kLevelTicks.size();
inline constexpr size_t kFinishedLevel = 1;
inline constexpr double level_width(size_t level) { return static_cast<double>(kLevelTicks[level]) * kTick; }

struct SignalCells {
  std::string name;
  SignalSeries::Kind kind = SignalSeries::Kind::Value;
  uint64_t records = 0;
  // Per level, cell i starts at (FileSummary::first_cell[level] + i) x width.
  std::array<CellRuns, kLevels> levels;
};

struct FileSummary {
  std::string path;
  std::optional<double> first_t;              // the file's first record, and where it ends
  std::optional<double> last_t;               // (its footer, else its last record)
  std::vector<Gap> gaps;                      // stalls inside the file
  uint64_t records = 0;                       // value and range records
  size_t base_level = kFinishedLevel;         // the finest level held; those below are empty
  size_t top_level = kLevels - 1;             // the coarsest level held; those above are empty
  std::array<int64_t, kLevels> first_cell{};  // per level: the absolute index of cell 0
  std::vector<SignalCells> signals;           // by name

  /// The bytes this summary holds: the structs, and every vector and string
  /// on the heap by its capacity.
  size_t bytes() const;
};

/// Builds the levels from `base_level` up to `top_level` (those above stay
/// empty): `trend` as a TrendBuilder with summary_options(base_level) and
/// no window hands it over.
std::shared_ptr<const FileSummary> summary_of(std::string path, Trend trend, size_t base_level,
                                              size_t top_level = kLevels - 1);

/// The same summary without the levels below `level`.
std::shared_ptr<const FileSummary> without_levels_below(const FileSummary& s, size_t level);

/// An xz block of a finished file where a read may start (it starts at a
/// record boundary), and the times it holds.
struct BlockTimes {
  uint32_t block = 0;  // its number in the file's xz index
  double first_t = 0;  // its first record's time
  double max_t = 0;    // the largest record time in it (NaN when one was NaN)
};

/// Where a read of a finished file from an xz block (a BlockTimes) takes up
/// the file for a view (Replay::resume): the file's header, each signal's
/// last plausible record before the block, and the watch for stalls there.
struct BlockStart {
  uint32_t block = 0;
  Record marker;
  std::vector<Record> carried;
  TrendBuilder::Watch watch;
};

/// What one read of a finished file makes of it: its summary, the facts of
/// its signals (every record, plausible or not), how many records were left
/// out of the summary as implausible, and the blocks a read may start at.
struct FileReading {
  std::shared_ptr<const FileSummary> summary;
  std::shared_ptr<const reader::FileSignals> signals;
  uint64_t implausible = 0;
  std::vector<BlockTimes> blocks;  // none for a file of one block, or one not read block-wise
  std::vector<BlockStart> starts;  // of the blocks after the first one, as blocks lists them
};

/// Reads the finished file `path` (xz, or plain MessagePack for a work file
/// or an uncompressed history file) and builds its summary from
/// kFinishedLevel up, taking only records plausible before `latest`. A file
/// of several xz blocks is decoded block by block, a worker thread ahead of
/// the caller (reader/block_scan.h), the same records in the same order.
/// Nothing when the file cannot be opened (a Warn) or `cancelled` says so;
/// a file that ends early gives the summary of what was read (a Warn).
FileReading read_file(const std::string& path, double latest, const std::function<bool()>& cancelled);

/// read_file's summary alone.
std::shared_ptr<const FileSummary> read_file_summary(const std::string& path, double latest,
                                                     const std::function<bool()>& cancelled);

/// The bytes a string holds on the heap: none while it fits in the string itself.
size_t heap_bytes(const std::string& s);

/// Options for the TrendBuilder that makes a file's level `level`.
TrendOptions summary_options(size_t level);

}  // namespace tidemark::trend::serve
