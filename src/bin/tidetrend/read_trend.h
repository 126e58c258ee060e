#pragma once
// The trend of history files: their records through the reader's window
// (files that start before `since` included, work files read as they are),
// narrowed to the signals matching `keys`, reduced by a TrendBuilder.

#include <string>
#include <vector>

#include "trend_builder.h"

namespace tidemark::trend {

struct TrendResult {
  Trend trend;
  std::vector<std::string> unmatched_keys;  // patterns that matched no signal read
};

/// Reads `files` (already selected, in order) once.
TrendResult read_trend(std::vector<std::string> files, const TrendOptions& options,
                       const std::vector<std::string>& keys);

}  // namespace tidemark::trend
