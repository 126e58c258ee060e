/*
 * Turns a trend into a summary that holds each signal's cells at several widths. summary_options()
 * asks for cells of the finest width; summary_of() takes those as level 0 and merges each coarser
 * level from the one below it. first_cell numbers the first cell of each level on a grid that
 * starts at 0, so cells of all signals line up.
 */
#include "serve/file_summary.h"

#include <cmath>
#include <limits>

namespace tidemark::trend::serve {

TrendOptions summary_options() {
  TrendOptions o;
  o.cell_width = static_cast<double>(kLevelWidths[0]);
  o.points = 1;  // every signal with more than one span turns into cells at once
  o.min_points = 1;
  o.page_budget = std::numeric_limits<size_t>::max() / 4;  // never lowers, never stops holding a stall
  return o;
}

// Counts capacity rather than size, that is, the memory held and not just the part in use.
size_t FileSummary::bytes() const {
  size_t n = sizeof(FileSummary) + path.capacity() + gaps.capacity() * sizeof(Gap) +
             signals.capacity() * sizeof(SignalCells);
  for (const SignalCells& s : signals) {
    n += s.name.capacity();
    for (const auto& level : s.levels) n += level.capacity() * sizeof(Bucket);
  }
  return n;
}

std::shared_ptr<const FileSummary> summary_of(std::string path, Trend trend) {
  auto summary = std::make_shared<FileSummary>();
  summary->path = std::move(path);
  summary->first_t = trend.first_t;
  summary->last_t = trend.last_t;
  summary->gaps = std::move(trend.gaps);
  summary->records = trend.records;
  const auto base = static_cast<int64_t>(std::floor(trend.grid.origin / static_cast<double>(kLevelWidths[0])));
  summary->first_cell[0] = base;
  for (size_t l = 1; l < kLevels; ++l) {
    const int64_t w = kLevelWidths[l] / kLevelWidths[0];
    // Rounds down for negative numbers too, where C++ division rounds toward 0: base -5 with w 4
    // gives -((5 + 3) / 4) = -2, not -1.
    summary->first_cell[l] = base >= 0 ? base / w : -((-base + w - 1) / w);
  }
  summary->signals.reserve(trend.signals.size());
  for (SignalSeries& series : trend.signals) {
    series.fit(trend.grid, 0);  // a signal of one span too
    SignalCells cells;
    cells.name = series.name();
    cells.kind = series.kind();
    cells.records = series.records();
    cells.levels[0] = series.buckets();
    cells.levels[0].shrink_to_fit();
    for (size_t l = 1; l < kLevels; ++l) {
      const auto& fine = cells.levels[l - 1];
      const int64_t ratio = kLevelWidths[l] / kLevelWidths[l - 1];
      // With a ratio of 4 and a first fine cell 7, the first coarse cell is 1 and the shift 7 - 4
      // = 3. Six fine cells then need (3 + 6 + 3) / 4 = 3 coarse ones; fine cell 0 falls into
      // coarse 0, fine cell 1 into coarse 1. This needs each width to be a whole multiple of the
      // one before.
      const int64_t shift = summary->first_cell[l - 1] - summary->first_cell[l] * ratio;  // fine cells before
      std::vector<Bucket> coarse(static_cast<size_t>((shift + static_cast<int64_t>(fine.size()) + ratio - 1) / ratio));
      for (size_t i = 0; i < fine.size(); ++i) {
        if (fine[i].covered || fine[i].records) coarse[static_cast<size_t>((static_cast<int64_t>(i) + shift) / ratio)].merge(fine[i]);
      }
      cells.levels[l] = std::move(coarse);
    }
    summary->signals.push_back(std::move(cells));
  }
  summary->signals.shrink_to_fit();
  return summary;
}

}  // namespace tidemark::trend::serve
