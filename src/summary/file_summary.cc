/*
 * Reads one history file record by record and condenses it into per-signal cells at several
 * widths, from a base level up to a top level. Records reach FileReader either from a block scan
 * or from a plain record loop, and both routes end in finish(), which hands the built trend to
 * summary_of. There the base level is filled from the trend's buckets and each coarser level is
 * merged from the one just below it. Along the way FileReader also gathers signal facts and, for
 * files of several blocks, the state needed to resume reading at a block.
 */
#include "summary/file_summary.h"

#include <fcntl.h>

#include <cmath>
#include <limits>
#include <map>

#include "fileio/file_status.h"
#include "logging/log.h"
#include "reader/block_scan.h"
#include "reader/key_filter.h"
#include "reader/record_reader.h"
#include "reader/xz_blocks.h"
#include "text/debug_text.h"
#include "trend/read_trend.h"

namespace tidemark::trend::serve {

namespace {

constexpr const char* kTarget = "tidetrend";
constexpr uint64_t kPollEvery = 4096;  // records between two looks at `cancelled`

// Rounds towards minus infinity, where plain division rounds towards zero: -7 by 2 gives -((7 + 1)
// / 2) = -4, not -3. Cells before time zero thus still start at or before the time they hold.
// Needs b > 0.
int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

// A string whose capacity is no more than an empty one's keeps its text inside the object, which
// sizeof already counts. The 1 is for the terminating null.
size_t heap_bytes(const std::string& s) { return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0; }

TrendOptions summary_options(size_t level) {
  TrendOptions o;
  o.cell_width = level_width(level);
  o.points = 1;  // every signal with more than one span turns into cells at once
  o.min_points = 1;
  o.page_budget = std::numeric_limits<size_t>::max() / 4;  // never lowers, never stops holding a stall
  return o;
}

// Counts capacity, not size, so slack in the vectors shows up here.
size_t FileSummary::bytes() const {
  size_t n =
      sizeof(FileSummary) + heap_bytes(path) + gaps.capacity() * sizeof(Gap) + signals.capacity() * sizeof(SignalCells);
  for (const SignalCells& s : signals) {
    n += heap_bytes(s.name);
    for (const CellRuns& level : s.levels) n += level.bytes();
  }
  return n;
}

// Works on a copy, so holders of `s` keep their levels. The base only rises: with a base of 2,
// asking for level 1 leaves it at 2.
std::shared_ptr<const FileSummary> without_levels_below(const FileSummary& s, size_t level) {
  auto out = std::make_shared<FileSummary>(s);
  out->base_level = std::max(s.base_level, level);
  for (SignalCells& sig : out->signals) {
    for (size_t l = 0; l < out->base_level; ++l) sig.levels[l] = CellRuns();
  }
  return out;
}

std::shared_ptr<const FileSummary> summary_of(std::string path, Trend trend, size_t base_level, size_t top_level) {
  auto summary = std::make_shared<FileSummary>();
  summary->path = std::move(path);
  summary->first_t = trend.first_t;
  summary->last_t = trend.last_t;
  summary->gaps = std::move(trend.gaps);
  summary->records = trend.records;
  summary->base_level = base_level;
  summary->top_level = top_level;
  // The grid's origin is a multiple of the base level's width.
  const int64_t ticks = std::llround(trend.grid.origin / level_width(base_level)) * kLevelTicks[base_level];
  // Rounding down puts each level's first cell at or before the grid's origin, so the shift
  // computed below is never negative.
  for (size_t l = 0; l < kLevels; ++l) summary->first_cell[l] = floor_div(ticks, kLevelTicks[l]);
  summary->signals.reserve(trend.signals.size());
  for (SignalSeries& series : trend.signals) {
    series.fit(trend.grid, 0);  // a signal of one span too
    SignalCells cells;
    cells.name = series.name();
    cells.kind = series.kind();
    cells.records = series.records();
    for (size_t l = base_level; l <= top_level; ++l) cells.levels[l] = CellRuns(summary->first_cell[l], level_width(l));
    for (const Bucket& b : series.buckets()) cells.levels[base_level].append(b);
    cells.levels[base_level].shrink_to_fit();
    // Must go upwards, as each level reads the finished one below it.
    for (size_t l = base_level + 1; l <= top_level; ++l) {
      const CellRuns& fine = cells.levels[l - 1];
      const int64_t ratio = kLevelTicks[l] / kLevelTicks[l - 1];
      // With 5 fine cells to a coarse one and a first fine cell of 13, the first coarse cell is 2
      // and shift is 13 - 10 = 3. Nine fine cells then need (3 + 9 + 4) / 5 = 3 coarse ones: fine
      // cells 0 and 1 go to the first, 2 to 6 to the second, 7 and 8 to the third.
      const int64_t shift = summary->first_cell[l - 1] - summary->first_cell[l] * ratio;  // fine cells before
      std::vector<Bucket> coarse(static_cast<size_t>((shift + static_cast<int64_t>(fine.size()) + ratio - 1) / ratio));
      fine.for_each_run(0, fine.size(), [&](size_t first, size_t count, const Bucket& cell) {
        if (!cell.covered && cell.records == 0) return;
        // A run can cross the border between coarse cells, so its cells are merged one at a time.
        for (size_t i = first; i < first + count; ++i) {
          coarse[static_cast<size_t>((static_cast<int64_t>(i) + shift) / ratio)].merge(cell);
        }
      });
      for (const Bucket& b : coarse) cells.levels[l].append(b);
      cells.levels[l].shrink_to_fit();
    }
    summary->signals.push_back(std::move(cells));
  }
  summary->signals.shrink_to_fit();
  return summary;
}

namespace {

/// What read_file makes of each record, whichever way the records come.
class FileReader final : public reader::BlockScanConsumer {
 public:
  FileReader(double latest, const std::function<bool()>& cancelled)
      : builder_(summary_options(kFinishedLevel)),
        signals_(std::make_shared<reader::FileSignals>()),
        latest_(latest),
        cancelled_(cancelled) {}

  /// False once the read is cancelled.
  bool add(const Record& r) {
    if (++n_ % kPollEvery == 0 && cancelled_ && cancelled_()) return false;
    // Comes before the plausibility check, so the signal facts include records that the trend
    // leaves out.
    signals_->add(r);
    if (!plausible(r, latest_)) {
      ++implausible_;
      return true;
    }
    builder_.add(r);
    // A header or footer starts afresh: what signals said before it is no longer carried. After
    // it, only the newest record of each signal is kept.
    if (std::holds_alternative<HeaderRecord>(r) || std::holds_alternative<FooterRecord>(r)) {
      marker_ = r;
      carried_.clear();
    } else if (const std::string* k = reader::signal_name(r)) {
      carried_.insert_or_assign(*k, r);
    }
    return true;
  }
  void records(std::vector<Record>& records) override {
    for (const Record& r : records) {
      // records() has no result to stop the scan with, so cancelling leaves by an exception that
      // read_file catches.
      if (!add(r)) throw Cancelled();
    }
  }
  void block_done(const reader::BlockFacts& facts) override {
    if (facts.entry && facts.first_t) {
      blocks_.push_back(BlockTimes{static_cast<uint32_t>(facts.index), *facts.first_t, *facts.max_t});
      // The start for a block is prepared when the block before it is done, and kept only once
      // that block itself turns out to hold records. Block 0 therefore never gets one, and the one
      // prepared after the last block is dropped.
      if (next_start_ && next_start_->block == facts.index) starts_.push_back(std::move(*next_start_));
    }
    next_start_.reset();
    // Where a read from the next block takes up the file (of a file that began with its header).
    if (marker_ && std::holds_alternative<HeaderRecord>(*marker_)) {
      // Taken before the next block's records are added, so the watch state and the carried
      // records describe exactly the border between the two blocks.
      BlockStart s{static_cast<uint32_t>(facts.index + 1), *marker_, {}, builder_.watch_state()};
      for (const auto& [k, r] : carried_) s.carried.push_back(r);
      next_start_ = std::move(s);
    }
  }
  uint64_t read() const { return n_; }
  // Moves the collected results out, so it can be called only once.
  FileReading finish(const std::string& path) {
    FileReading out;
    out.summary = summary_of(path, builder_.finish(std::nullopt), kFinishedLevel);
    out.signals = std::move(signals_);
    out.implausible = implausible_;
    if (blocks_.size() > 1) {
      out.blocks = std::move(blocks_);
      out.starts = std::move(starts_);
    }
    return out;
  }

  /// Ends a block scan early.
  struct Cancelled {};

 private:
  TrendBuilder builder_;
  std::shared_ptr<reader::FileSignals> signals_;
  const double latest_;
  // A reference, so the caller's function must outlive this object.
  const std::function<bool()>& cancelled_;
  uint64_t n_ = 0;
  uint64_t implausible_ = 0;
  std::vector<BlockTimes> blocks_;
  std::optional<Record> marker_;           // the last header or footer
  std::map<std::string, Record> carried_;  // each signal's last record since
  std::optional<BlockStart> next_start_;   // of the block after the last one done
  std::vector<BlockStart> starts_;
};

/// The file's blocks when it has several (else it is read as one stream).
std::optional<reader::XzBlocks> several_blocks(int fd) {
  // Blocks that cannot be listed give nothing too, which sends the caller to the stream reader.
  reader::XzBlocksResult blocks = reader::read_xz_blocks(fd);
  if (!blocks.blocks || blocks.blocks->blocks.size() < 2) return std::nullopt;
  return std::move(blocks.blocks);
}

}  // namespace

// Cancelling, or failing to open the file, gives an empty reading with no summary. An error midway
// still gives a summary of the records read up to there.
FileReading read_file(const std::string& path, double latest, const std::function<bool()>& cancelled) {
  const reader::Encoding encoding = reader::encoding_of(path, true);
  FileReader reading(latest, cancelled);
  std::optional<std::string> error;
  if (encoding == reader::Encoding::kXz) {
    if (const UniqueFd fd = open_file(path, O_RDONLY)) {
      if (const std::optional<reader::XzBlocks> blocks = several_blocks(fd.get())) {
        try {
          error = reader::scan_blocks(fd.get(), *blocks, reading, 1);
        } catch (const FileReader::Cancelled&) {
          return {};
        }
        if (error && !reader::cut_while_written(path, *error)) {
          LOG_WARN(kTarget, "could not read all of {}: {} records read, then: {}", debug_quote(path), reading.read(),
                   *error);
        }
        // Returning here keeps the stream loop below from adding the same records again. That loop
        // is reached only while `reading` is still empty.
        return reading.finish(path);
      }
    }
  }
  auto opened = reader::RecordReader::open(path, encoding);
  if (!opened.reader) {
    LOG_WARN(kTarget, "cannot read {}: {}; the chart shows a gap there", debug_quote(path), opened.error);
    return {};
  }
  for (;;) {
    DecodeResult r = opened.reader->next();
    if (!r.record) {
      if (!r.at_end() && !reader::cut_while_written(path, r.error) && encoding == reader::Encoding::kXz) {
        LOG_WARN(kTarget, "could not read all of {}: {} records read, then: {}", debug_quote(path), reading.read(),
                 r.error);
      }
      break;
    }
    if (!reading.add(*r.record)) return {};
  }
  return reading.finish(path);
}

// Null when the read was cancelled or the file could not be opened.
std::shared_ptr<const FileSummary> read_file_summary(const std::string& path, double latest,
                                                     const std::function<bool()>& cancelled) {
  return read_file(path, latest, cancelled).summary;
}

}  // namespace tidemark::trend::serve
