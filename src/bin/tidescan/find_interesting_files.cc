#include "find_interesting_files.h"

#include "logging/debug_text.h"
#include "logging/log.h"
#include "record_reader.h"

namespace tidemark::scan {
namespace {

constexpr const char* kTarget = "tidescan";

/// The time of the first record of `path`, or nothing (with a Debug line).
std::optional<double> first_record_time(const std::string& path) {
  auto opened = RecordReader::open(path, RecordReader::Mode::kDirect);
  if (!opened.reader) {
    LOG_DEBUG(kTarget, "skipping {}: cannot open it: {}", debug_quote(path), opened.error);
    return std::nullopt;
  }
  const DecodeResult first = opened.reader->next();
  if (!first.record) {
    LOG_DEBUG(kTarget, "skipping {}: no first record: {}", debug_quote(path), first.error);
    return std::nullopt;
  }
  return get_t(*first.record);
}

}  // namespace

std::vector<std::string> find_interesting_files(std::vector<std::string> candidates,
                                                std::optional<double> since,
                                                std::optional<double> until) {
  std::vector<std::string> selected;
  for (auto& path : candidates) {
    const std::optional<double> t = first_record_time(path);
    if (!t) continue;
    if (since && *since > *t) continue;
    if (until && *t > *until) break;
    selected.push_back(std::move(path));
  }
  return selected;
}

}  // namespace tidemark::scan
