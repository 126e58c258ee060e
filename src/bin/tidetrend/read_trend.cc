#include "read_trend.h"

#include "key_filter.h"
#include "many_record_reader.h"
#include "record_window.h"

namespace tidemark::trend {

TrendResult read_trend(std::vector<std::string> files, const TrendOptions& options,
                       const std::vector<std::string>& keys) {
  TrendBuilder builder(options);
  scan::KeyFilter filter(keys);
  const bool all = keys.empty();
  auto wanted = [&](const Record& r) {
    if (all) return true;
    filter.note(r);
    return scan::signal_name(r) == nullptr || filter.passes(r);  // headers and footers mark files
  };

  scan::RecordWindow window(scan::ManyRecordReader(std::move(files), true), options.since,
                            options.until);
  window.on_early([&](const Record& r) {
    if (wanted(r)) builder.early(r);
  });
  while (const std::optional<Record> record = window.next()) {
    if (wanted(*record)) builder.add(*record);
  }
  TrendResult result;
  result.trend = builder.finish(window.reached_until() ? options.until : std::optional<double>());
  if (!all) result.unmatched_keys = filter.unmatched();
  return result;
}

}  // namespace tidemark::trend
