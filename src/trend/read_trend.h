#pragma once
// The trend of history files: their records through the reader's window
// (files that start before `since` included, work files read as they are),
// narrowed to the signals matching `keys`, reduced by a TrendBuilder.
// Records the page cannot draw never reach the builder: a time or a value
// that is not finite, a time before 1970 or more than a year after the
// newest file's name (after now, when no file has a recorder's name).

#include <cstdint>
#include <string>
#include <vector>

#include "trend/trend_builder.h"

namespace tidemark::trend {

struct TrendResult {
  Trend trend;
  std::vector<std::string> unmatched_keys;  // patterns that matched no signal read
  uint64_t implausible = 0;                 // records left out as above
  double latest_plausible = 0;              // the latest time taken as plausible
  bool left_out = false;                    // records of a file finished during the run could not be found
};

/// A year after the newest recorder's stamp among the names of `files`
/// (after now, when none has one): later record times are not plausible.
double latest_plausible(const std::vector<std::string>& files);

/// True when every number of `r` is finite and its time lies in [0, latest].
bool plausible(const Record& r, double latest);

/// Reads `files` (already selected, in order) once.
TrendResult read_trend(std::vector<std::string> files, const TrendOptions& options,
                       const std::vector<std::string>& keys);

}  // namespace tidemark::trend
