/*
 * Reads history files once through a time window and feeds the wanted records to a TrendBuilder.
 * The window drops implausible records, which are counted; the rest pass the key filter and go to
 * the builder as early or ordinary ones. The counts and unmatched keys are collected after the
 * last record.
 */
#include "trend/read_trend.h"

#include <chrono>
#include <cmath>
#include <ctime>

#include "history/history_format.h"
#include "reader/key_filter.h"
#include "reader/many_record_reader.h"
#include "reader/record_window.h"

namespace tidemark::trend {
namespace {

constexpr const char* kTarget = "tidetrend";
constexpr double kYear = 366 * 86400.0;

}  // namespace

double latest_plausible(const std::vector<std::string>& files) {
  std::optional<double> newest;
  for (const auto& f : files) {
    // Names without a stamp are skipped, and a stamp before 1970 counts as 0.
    if (const auto stamp = history_stamp(f)) newest = std::max(newest.value_or(0), stamp_as_utc(*stamp));
  }
  return newest.value_or(static_cast<double>(std::time(nullptr))) + kYear;
}

namespace {

double as_double(const RecordNum& n) {
  return std::visit([](auto v) { return static_cast<double>(v); }, n.v);
}

// An absent time passes, as there is no number to check.
bool finite(std::optional<double> t) { return !t || std::isfinite(*t); }

}  // namespace

bool plausible(const Record& r, double latest) {
  const double t = get_t(r);
  // Written as a negated test so that a NaN time is refused too.
  if (!(t >= 0 && t <= latest)) return false;
  if (const auto* range = std::get_if<RangeRecord>(&r)) {
    return std::isfinite(as_double(range->min)) && std::isfinite(as_double(range->max)) && std::isfinite(range->avg) &&
           finite(range->t_prev);
  }
  if (const auto* value = std::get_if<ValueRecord>(&r)) {
    return std::isfinite(as_double(value->v)) && (!value->v_prev || std::isfinite(as_double(*value->v_prev))) &&
           finite(value->t_prev);
  }
  return true;
}

TrendResult read_trend(std::vector<std::string> files, const TrendOptions& options,
                       const std::vector<std::string>& keys) {
  TrendBuilder builder(options);
  reader::KeyFilter filter(keys);
  const bool all = keys.empty();
  auto wanted = [&](const Record& r) {
    if (all) return true;
    // Noted before the test, so that signals that fail the filter are seen by it as well.
    filter.note(r);
    return reader::signal_name(r) == nullptr || filter.passes(r);  // headers and footers mark files
  };

  TrendResult result;
  // Has to be worked out before `files` is moved into the reader below.
  result.latest_plausible = latest_plausible(files);
  reader::RecordWindow window(reader::ManyRecordReader(std::move(files), true, kTarget), options.since, options.until);
  window.drop_if([&](const Record& r) {
    if (plausible(r, result.latest_plausible)) return false;
    ++result.implausible;
    return true;
  });
  window.on_early([&](const Record& r) {
    if (wanted(r)) builder.early(r);
  });
  while (const std::optional<Record> record = window.next()) {
    if (wanted(*record)) builder.add(*record);
  }
  // The end is passed on only if the window got that far; otherwise the builder is given none.
  result.trend = builder.finish(window.reached_until() ? options.until : std::optional<double>());
  if (!all) result.unmatched_keys = filter.unmatched();
  result.left_out = window.records().left_out();
  return result;
}

}  // namespace tidemark::trend
