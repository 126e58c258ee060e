/*
 * Runs one sampling pass over the signals. State carried in SignalStats links the passes: v_prev
 * decides whether a value changed, t_prev dates the record before.
 */
#include "generate_records.h"

#include <utility>

namespace tidemark {

std::optional<ValueRecord> value_step(const std::string& k, SignalStats& stats, const qellibsh::LibShItemRawValue& v,
                                      double t, bool forced) {
  ValueReason reason = ValueReason::Forced;
  if (!forced) {
    // NaN never equals itself, so a NaN signal gives a record on every pass.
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
  // Read before it is overwritten: records at 1.5 and then 1.7 give t 1.7 with t_prev 1.5.
  record.t_prev = stats.t_prev;
  stats.t_prev = t;
  return record;
}

void end_ranges_before_stall(std::vector<SignalInfo>& signals, double t_last, std::vector<Record>& out) {
  for (auto& s : signals) {
    if (!s.do_aggregation) continue;
    if (auto r = end_range_before_stall(s.k, s.stats, t_last)) out.emplace_back(std::move(*r));
  }
}

void generate_records(std::vector<SignalInfo>& signals, double t, bool forced, std::vector<Record>& out) {
  for (auto& s : signals) {
    const qellibsh::LibShItemRawValue v = s.item.value();
    if (s.do_aggregation) {
      if (auto r = range_step(s.k, s.stats, v, t, forced)) out.emplace_back(std::move(*r));
    } else {
      if (auto r = value_step(s.k, s.stats, v, t, forced)) out.emplace_back(std::move(*r));
    }
    // Set even when no record came out, and only after the step, because value_step compares with
    // the old value.
    s.stats.v_prev = v;
  }
}

}  // namespace tidemark
