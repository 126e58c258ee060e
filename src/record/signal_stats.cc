/*
 * Keeps the sum and count behind a range's mean and turns a finished range into a RangeRecord. A
 * first value of 2 followed by add_to_avg(4) gives 6 / 2 = 3.
 */
#include "record/signal_stats.h"

#include "record/record.h"

namespace tidemark {

SignalStats::SignalStats(const RawValue& first)
    : min(first), max(first), band_low(first), band_high(first), sum(first.to_f64()) {}

// Leaves the band, timeout and previous sample alone. `v` is already counted here, so passing it
// to add_to_avg() as well would weigh it twice.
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

RangeRecord RangeRecord::make(const std::string& k, const qellibsh::LibShItemRawValue& value_kind,
                              double t, const SignalStats& stats, RangeReason reason) {
  RangeRecord r;
  r.type_ = value_kind.is_double() ? RangeType::RangeFloat : RangeType::RangeInteger;
  r.k = k;
  r.min = stats.min.to_record_num();
  r.max = stats.max.to_record_num();
  r.avg = stats.get_avg();
  r.reason = reason;
  r.t = t;
  r.t_prev = stats.t_prev;
  return r;
}

}  // namespace tidemark
