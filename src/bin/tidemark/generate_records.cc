#include "generate_records.h"

namespace tidemark {
namespace {

constexpr double kFirstTimeout = 0.1;
constexpr double kMaxTimeout = 10.0;

// Ends the current range at `t` and starts the next one with `v`.
void start_range(SignalStats& stats, const qellibsh::LibShItemRawValue& v, double t) {
  stats.reset(v);
  stats.t_prev = t;
}

// The first sample after a stall: it starts the range, widening the band
// (and shortening the timeout) as a sample outside it would.
void start_range_after_stall(SignalStats& stats, const qellibsh::LibShItemRawValue& v, double t) {
  stats.range_empty = false;
  start_range(stats, v, t);
  if (v < stats.band_low) {
    stats.band_low = v;
    stats.timeout = kFirstTimeout;
  } else if (v > stats.band_high) {
    stats.band_high = v;
    stats.timeout = kFirstTimeout;
  }
}

}  // namespace

std::optional<RangeRecord> range_step(const std::string& k, SignalStats& stats,
                                      const qellibsh::LibShItemRawValue& v, double t,
                                      bool forced) {
  if (stats.range_empty) {
    start_range_after_stall(stats, v, t);
    if (!forced) return std::nullopt;  // a forced cut ends the one-sample range below
  }
  const auto emit = [&](RangeReason reason) { return make_range_record(k, v, t, stats, reason); };
  std::optional<RangeRecord> record;
  if (forced) {
    record = emit(RangeReason::Forced);
    stats.band_low = stats.min;
    stats.band_high = stats.max;
  } else if (v < stats.band_low) {
    record = emit(RangeReason::UnderMin);
    stats.band_low = v;
    stats.timeout = kFirstTimeout;
  } else if (v > stats.band_high) {
    record = emit(RangeReason::OverMax);
    stats.band_high = v;
    stats.timeout = kFirstTimeout;
  } else if (t - stats.t_prev.value_or(0.0) > stats.timeout) {
    record = emit(RangeReason::Timeout);
    stats.band_low = stats.min;
    stats.band_high = stats.max;
    stats.timeout = my_min(2 * stats.timeout, kMaxTimeout);
  } else {
    if (v < stats.min) stats.min = v;
    if (v > stats.max) stats.max = v;
    stats.add_to_avg(v);
    return std::nullopt;
  }
  start_range(stats, v, t);
  return record;
}

std::optional<ValueRecord> value_step(const std::string& k, SignalStats& stats,
                                      const qellibsh::LibShItemRawValue& v, double t,
                                      bool forced) {
  ValueReason reason = ValueReason::Forced;
  if (!forced) {
    if (stats.v_prev && v == *stats.v_prev) return std::nullopt;
    reason = ValueReason::Change;
  }
  ValueRecord record;
  record.type_ = v.is_double() ? ValueType::ValueFloat : ValueType::ValueInteger;
  record.k = k;
  record.v = to_record_num(v);
  if (stats.v_prev) record.v_prev = to_record_num(*stats.v_prev);
  record.reason = reason;
  record.t = t;
  record.t_prev = stats.t_prev;
  stats.t_prev = t;
  return record;
}

void end_ranges_before_stall(std::vector<SignalInfo>& signals, double t_last,
                             std::vector<Record>& out) {
  for (auto& s : signals) {
    if (!s.do_aggregation || s.stats.range_empty) continue;
    out.emplace_back(make_range_record(s.k, s.stats.min, t_last, s.stats, RangeReason::Timeout));
    s.stats.band_low = s.stats.min;
    s.stats.band_high = s.stats.max;
    s.stats.timeout = my_min(2 * s.stats.timeout, kMaxTimeout);
    s.stats.range_empty = true;
  }
}

void generate_records(std::vector<SignalInfo>& signals, double t, bool forced,
                      std::vector<Record>& out) {
  for (auto& s : signals) {
    const qellibsh::LibShItemRawValue v = s.item.value();
    if (s.do_aggregation) {
      if (auto r = range_step(s.k, s.stats, v, t, forced)) out.emplace_back(std::move(*r));
    } else {
      if (auto r = value_step(s.k, s.stats, v, t, forced)) out.emplace_back(std::move(*r));
    }
    s.stats.v_prev = v;
  }
}

}  // namespace tidemark
