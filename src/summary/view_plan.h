#pragma once
// A view drawn from summaries: its grid, chosen to fit the levels (width a
// multiple of a level's cell width, origin a multiple of the width, no more
// buckets than asked), and the merge of the files' cells onto it.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "summary/file_summary.h"
#include "summary/replay.h"
#include "trend/trend_builder.h"

namespace tidemark::trend::serve {

/// The grid of a view drawn from summaries: `k` cells of `level` per bucket.
struct Plan {
  size_t level = 0;
  int64_t k = 1;
  int64_t origin_cell = 0;  // in cells of the level
  size_t buckets = 0;
  double origin() const { return static_cast<double>(origin_cell) * level_width(level); }
  double width() const { return static_cast<double>(k) * level_width(level); }
  double end() const { return origin() + static_cast<double>(buckets) * width(); }
};

/// The plan with the narrowest buckets, at most `points` of them, over
/// [since, until]; a finer level only when its buckets are at least a
/// quarter narrower than a coarser level's: each level holds 4 to 10 times
/// the cells of the one above it, to be read and merged, so a few more
/// points are not worth it. None when even the level `finest` is too coarse.
std::optional<Plan> plan_for(double since, double until, size_t points, size_t finest);

/// One signal's buckets as merged so far.
struct MergedSignal {
  SignalSeries::Kind kind = SignalSeries::Kind::Value;
  std::vector<Bucket> buckets;
  uint64_t records = 0;
  bool any = false;
};

/// The cells of files' summaries merged onto the grid of a plan, one file
/// after another in their order (each with a first record), for the
/// signals `wanted` shows; the gaps between and inside the files that reach
/// the grid go to `gaps`. A summary may be let go once added: only the last
/// one is kept, for the gap before the next.
class SummaryMerge {
 public:
  SummaryMerge(const Plan& plan, Wanted& wanted, std::vector<Gap>& gaps) : plan_(plan), wanted_(wanted), gaps_(gaps) {}

  void add(std::shared_ptr<const FileSummary> s);

  /// The first summary's first record and the last one's end; none before the first add().
  std::optional<double> first_t() const { return first_t_; }
  std::optional<double> last_t() const { return last_ ? last_->last_t : std::nullopt; }
  /// The signals merged so far, by name.
  std::map<std::string, MergedSignal>& signals() { return out_; }

 private:
  const Plan& plan_;
  Wanted& wanted_;
  std::vector<Gap>& gaps_;
  std::map<std::string, MergedSignal> out_;
  std::optional<double> first_t_;
  std::shared_ptr<const FileSummary> last_;
};

}  // namespace tidemark::trend::serve
