#include "signal_stats.h"

#include <variant>

namespace tidemark {

SignalStats::SignalStats(const RawValue& first)
    : min(first), max(first), band_low(first), band_high(first), sum(first.to_f64()) {}

void SignalStats::reset(const RawValue& v) {
  min = v;
  max = v;
  sum = v.to_f64();
  count = 1;
}

void SignalStats::add_to_avg(const RawValue& v) {
  sum += v.to_f64();
  count += 1;
}

double SignalStats::get_avg() const { return sum / static_cast<double>(count); }

RecordNum to_record_num(const qellibsh::LibShItemRawValue& v) {
  if (v.is_double()) return RecordNum::Float(std::get<3>(v.v));
  return std::visit([](auto x) { return RecordNum::Int(static_cast<int32_t>(x)); }, v.v);
}

RangeRecord make_range_record(const std::string& k, const qellibsh::LibShItemRawValue& value_kind,
                              double t, const SignalStats& stats, RangeReason reason) {
  RangeRecord r;
  r.type_ = value_kind.is_double() ? RangeType::RangeFloat : RangeType::RangeInteger;
  r.k = k;
  r.min = to_record_num(stats.min);
  r.max = to_record_num(stats.max);
  r.avg = stats.get_avg();
  r.reason = reason;
  r.t = t;
  r.t_prev = stats.t_prev;
  return r;
}

}  // namespace tidemark
