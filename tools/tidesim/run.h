#pragma once
// `tidesim run`: publishes values into the shared region until SIGINT or
// SIGTERM, or until the duration has passed. The region is created (sized
// from the definition files) or opened as it is; the item headers are never
// written, so it does not matter whether tidesim or the recorder starts first.

#include <cstdint>
#include <optional>

namespace tidesim {

struct RunOptions {
  double rate = 1000;              // updates per second
  std::optional<double> duration;  // seconds; none: until stopped
  std::optional<uint64_t> seed;    // none: a random seed, logged
};

/// Returns the exit status (0 after a clean stop).
int run_simulation(const RunOptions& options);

}  // namespace tidesim
