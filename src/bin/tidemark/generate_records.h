#pragma once
// What one pass of the sampling loop records for each signal.
//
// Value step (signals recorded by value): a "forced" record when `forced`,
// else a "change" record when the value differs from the previous pass's (or
// there was none), else nothing.
//
// Range step (aggregated signals): the current range is the run of samples
// since the signal's last range record. It ends, and one range record is
// emitted, when `forced` ("forced"), when the sample is below or above the
// quiet band ("under_min", "over_max"), or when the range has lasted longer
// than the signal's timeout ("timeout"); the sample that ends a range starts
// the next one. The timeout doubles from 0.1 s up to 10 s while ranges end by
// timeout, and goes back to 0.1 s on a sample outside the band. After a
// stall (end_ranges_before_stall) the next sample starts a range of its own
// without ending one, widening the band if it lies outside.

#include <optional>
#include <string>
#include <vector>

#include "qellibsh/raw_value.h"
#include "record/record.h"
#include "signal_info.h"
#include "signal_stats.h"

namespace tidemark {

inline double my_min(double a, double b) { return b < a ? b : a; }

/// The range step for signal `k` with state `stats` and sample `v` at time `t`.
std::optional<RangeRecord> range_step(const std::string& k, SignalStats& stats,
                                      const qellibsh::LibShItemRawValue& v, double t, bool forced);

/// The value step for signal `k` with state `stats` and value `v` at time `t`.
std::optional<ValueRecord> value_step(const std::string& k, SignalStats& stats,
                                      const qellibsh::LibShItemRawValue& v, double t, bool forced);

/// After a stall of the loop: ends the current range of every aggregated
/// signal at `t_last`, the time of the last sample before the stall, with
/// reason "timeout" (the state changes as for a timeout), and appends the
/// records to `out`. The next sample starts the next range, so the time of
/// the stall lies in no range.
void end_ranges_before_stall(std::vector<SignalInfo>& signals, double t_last,
                             std::vector<Record>& out);

/// Reads every signal's current value, runs its step and sets its `v_prev`;
/// appends the records, in signal order, to `out`.
void generate_records(std::vector<SignalInfo>& signals, double t, bool forced,
                      std::vector<Record>& out);

}  // namespace tidemark
