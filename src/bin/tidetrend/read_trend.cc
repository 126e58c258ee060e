/*
 * Streams the records of the history files through a time window into a TrendBuilder and returns
 * the finished trend with the key patterns that matched nothing.
 */
#include "read_trend.h"

#include "reader/key_filter.h"
#include "reader/many_record_reader.h"
#include "reader/record_window.h"

namespace tidemark::trend {
namespace {

constexpr const char* kTarget = "tidetrend";

}  // namespace

TrendResult read_trend(std::vector<std::string> files, const TrendOptions& options,
                       const std::vector<std::string>& keys) {
  TrendBuilder builder(options);
  reader::KeyFilter filter(keys);
  const bool all = keys.empty();
  // Applied to early records and to those in the window alike; without keys the filter is never
  // asked.
  auto wanted = [&](const Record& r) {
    if (all) return true;
    filter.note(r);
    return reader::signal_name(r) == nullptr || filter.passes(r);  // headers and footers mark files
  };

  reader::RecordWindow window(reader::ManyRecordReader(std::move(files), true, kTarget),
                              options.since, options.until);
  // Set before the first next(), so that no early record is missed.
  window.on_early([&](const Record& r) {
    if (wanted(r)) builder.early(r);
  });
  while (const std::optional<Record> record = window.next()) {
    if (wanted(*record)) builder.add(*record);
  }
  TrendResult result;
  // The end is passed on only if the reading got that far.
  result.trend = builder.finish(window.reached_until() ? options.until : std::optional<double>());
  if (!all) result.unmatched_keys = filter.unmatched();
  return result;
}

}  // namespace tidemark::trend
