/*
 * Cuts the samples of a signal into ranges and builds the record that closes each one. The
 * extremes, sum and count belong to one range, while the band and the timeout carry over to the
 * next. A step first builds the record from the old state, then adjusts the band, and last starts
 * the new range with the sample. A stall ends a range without a sample to follow, so range_empty
 * makes the next step start one.
 */
#include "signal_stats.h"

#include <variant>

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

// The count is 1 from construction and after a reset, so the divisor is not zero before the first
// add.
double SignalStats::get_avg() const { return sum / static_cast<double>(count); }

RecordNum to_record_num(const qellibsh::LibShItemRawValue& v) {
  // Doubles return here, so the cast to int32_t below only meets integer kinds.
  if (v.is_double()) return RecordNum::Float(std::get<3>(v.v));
  return std::visit([](auto x) { return RecordNum::Int(static_cast<int32_t>(x)); }, v.v);
}

RangeRecord make_range_record(const std::string& k, const qellibsh::LibShItemRawValue& value_kind, double t,
                              const SignalStats& stats, RangeReason reason) {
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

std::optional<RangeRecord> range_step(const std::string& k, SignalStats& stats, const qellibsh::LibShItemRawValue& v,
                                      double t, bool forced) {
  if (stats.range_empty) {
    start_range_after_stall(stats, v, t);
    if (!forced) return std::nullopt;  // a forced cut ends the one-sample range below
  }
  // Reads the state at the moment of the call, so each branch calls it before touching the band.
  // The sample v lends only its kind; its value is not in the record.
  const auto emit = [&](RangeReason reason) { return make_range_record(k, v, t, stats, reason); };
  std::optional<RangeRecord> record;
  // Tested first, so a sample outside the band is also reported as forced when a cut is due. The
  // timeout stays as it is.
  if (forced) {
    record = emit(RangeReason::Forced);
    stats.band_low = stats.min;
    stats.band_high = stats.max;
  } else if (v < stats.band_low) {
    record = emit(RangeReason::UnderMin);
    stats.band_low = v;
    stats.timeout = kFirstTimeout;
  } else if (v > stats.band_high) {
    // With a band of 0 to 10 and a range of 4 to 6, a sample of 12 emits 4 and 6, widens the band
    // to 0 to 12 and starts a range at 12.
    record = emit(RangeReason::OverMax);
    stats.band_high = v;
    // Before the first range start t_prev is unset and counts as 0.0, so that range is timed from
    // t = 0. A range exactly as long as the timeout goes on.
    stats.timeout = kFirstTimeout;
  } else if (t - stats.t_prev.value_or(0.0) > stats.timeout) {
    record = emit(RangeReason::Timeout);
    stats.band_low = stats.min;
    stats.band_high = stats.max;
    // The steps run 0.1, 0.2, 0.4 and on to 6.4; the next doubling, 12.8, is cut to 10.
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

std::optional<RangeRecord> end_range_before_stall(const std::string& k, SignalStats& stats, double t_last) {
  if (stats.range_empty) return std::nullopt;
  // No new sample is at hand, so the range's own minimum supplies the kind.
  RangeRecord record = make_range_record(k, stats.min, t_last, stats, RangeReason::Timeout);
  stats.band_low = stats.min;
  stats.band_high = stats.max;
  stats.timeout = my_min(2 * stats.timeout, kMaxTimeout);
  // The old extremes and sum remain in place until the next sample overwrites them; this flag
  // keeps them from being emitted twice.
  stats.range_empty = true;
  return record;
}

}  // namespace tidemark
