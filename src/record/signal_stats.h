#pragma once
// The running state of one recorded signal: its previous sample and record
// time, and for aggregated signals the current range (extremes, sum and
// count of its samples) with the quiet band and the range timeout. The
// sampling loop owns one per signal for the whole run.

#include <cstdint>
#include <optional>

#include "qellibsh/raw_value.h"

namespace tidemark {

struct SignalStats {
  using RawValue = qellibsh::LibShItemRawValue;

  /// Starts the state from the signal's first value: a range of one sample
  /// whose band is that value, timeout 0.1 s, no previous sample or time.
  explicit SignalStats(const RawValue& first);

  /// Makes `v` the only sample of the current range.
  void reset(const RawValue& v);
  /// Adds `v` to the sum and count of the current range.
  void add_to_avg(const RawValue& v);
  /// The plain mean of the current range's samples.
  double get_avg() const;

  std::optional<double> t_prev;
  std::optional<RawValue> v_prev;
  RawValue min;
  RawValue max;
  RawValue band_low;
  RawValue band_high;
  double timeout = 0.1;
  double sum = 0;
  uint32_t count = 1;
};

}  // namespace tidemark
