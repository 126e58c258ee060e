#pragma once
// The running state of one recorded signal: its previous sample and record
// time, and for aggregated signals the current range (extremes, sum and
// count of its samples) with the quiet band and the range timeout. The
// sampling loop owns one per signal for the whole run. Also what turns a
// sample into record fields: the value as a RecordNum, and the range record
// that closes the current range.

#include <cstdint>
#include <optional>
#include <string>

#include "qellibsh/raw_value.h"
#include "record/record.h"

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
  /// The current range has no sample yet: the range before it was ended at
  /// a stall, and the next sample starts a new one.
  bool range_empty = false;
};

/// Int for Byte, Word and Long (Byte widened without sign), Float for Double.
RecordNum to_record_num(const qellibsh::LibShItemRawValue& v);

/// The record that closes the range held in `stats` at time `t`: integer
/// or float by the kind of `value_kind`, min/max as RecordNum, avg the
/// plain mean, t_prev the start of the range.
RangeRecord make_range_record(const std::string& k, const qellibsh::LibShItemRawValue& value_kind,
                              double t, const SignalStats& stats, RangeReason reason);

}  // namespace tidemark
