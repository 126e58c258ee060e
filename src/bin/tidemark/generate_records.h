#pragma once
// What one pass of the sampling loop records for each signal.
//
// Value step (signals recorded by value): a "forced" record when `forced`,
// else a "change" record when the value differs from the previous pass's (or
// there was none), else nothing.
//
// Range step (aggregated signals): see signal_stats.h, which holds the whole
// of it (the range, its band and timeout, and the record that ends it).

#include <optional>
#include <string>
#include <vector>

#include "qellibsh/raw_value.h"
#include "record/record.h"
#include "signal_info.h"
#include "signal_stats.h"

namespace tidemark {

/// The value step for signal `k` with state `stats` and value `v` at time `t`.
std::optional<ValueRecord> value_step(const std::string& k, SignalStats& stats, const qellibsh::LibShItemRawValue& v,
                                      double t, bool forced);

/// After a stall of the loop: ends the current range of every aggregated
/// signal at `t_last` (see end_range_before_stall) and appends the records,
/// in signal order, to `out`.
void end_ranges_before_stall(std::vector<SignalInfo>& signals, double t_last, std::vector<Record>& out);

/// Reads every signal's current value, runs its step and sets its `v_prev`;
/// appends the records, in signal order, to `out`.
void generate_records(std::vector<SignalInfo>& signals, double t, bool forced, std::vector<Record>& out);

}  // namespace tidemark
