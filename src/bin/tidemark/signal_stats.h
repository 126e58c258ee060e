#pragma once
// The running state of one recorded signal: its previous sample and record
// time, and for aggregated signals the current range (extremes, sum and
// count of its samples) with the quiet band and the range timeout. The
// sampling loop owns one per signal for the whole run. Also what turns a
// sample into record fields (the value as a RecordNum), and the whole range
// step of an aggregated signal:
//
// The current range is the run of samples since the signal's last range
// record. It ends, and one range record is emitted, when `forced`
// ("forced"), when the sample is below or above the quiet band
// ("under_min", "over_max"), or when the range has lasted longer than the
// signal's timeout ("timeout"); the sample that ends a range starts the next
// one. The timeout doubles from 0.1 s up to 10 s while ranges end by
// timeout, and goes back to 0.1 s on a sample outside the band. After a
// stall (end_range_before_stall) the next sample starts a range of its own
// without ending one, widening the band if it lies outside.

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
RangeRecord make_range_record(const std::string& k, const qellibsh::LibShItemRawValue& value_kind, double t,
                              const SignalStats& stats, RangeReason reason);

inline double my_min(double a, double b) { return b < a ? b : a; }

/// The range step for signal `k` with state `stats` and sample `v` at time `t`.
std::optional<RangeRecord> range_step(const std::string& k, SignalStats& stats, const qellibsh::LibShItemRawValue& v,
                                      double t, bool forced);

/// After a stall of the loop: ends the current range of signal `k` at
/// `t_last`, the time of the last sample before the stall, with reason
/// "timeout" (the state changes as for a timeout); nothing when the range
/// is empty already. The next sample starts the next range, so the time of
/// the stall lies in no range.
std::optional<RangeRecord> end_range_before_stall(const std::string& k, SignalStats& stats, double t_last);

}  // namespace tidemark
