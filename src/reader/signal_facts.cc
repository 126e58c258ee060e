#include "reader/signal_facts.h"

#include <set>

#include "reader/many_record_reader.h"

namespace tidemark::reader {
namespace {

/// True for a record that a signal's behaviour wrote, not a file's opening
/// or closing.
bool is_change(const Record& r) {
  if (const auto* v = std::get_if<ValueRecord>(&r)) return v->reason == ValueReason::Change;
  if (const auto* g = std::get_if<RangeRecord>(&r)) return g->reason != RangeReason::Forced;
  return false;
}

}  // namespace

std::map<std::string, SignalFacts> list_signals(const std::vector<std::string>& files, KeyFilter& filter,
                                                const char* target) {
  std::map<std::string, SignalFacts> out;
  if (files.empty()) return out;
  std::set<std::string> aggregated;
  auto take = [&](const Record& r) {
    filter.note(r);
    if (const auto* h = std::get_if<HeaderRecord>(&r)) {
      aggregated.insert(h->aggregated_keys.begin(), h->aggregated_keys.end());
      return;
    }
    const std::string* k = signal_name(r);
    if (k == nullptr || !(filter.empty() || filter.passes(r))) return;
    const double t = get_t(r);
    auto [it, fresh] = out.try_emplace(*k, SignalFacts{false, t, t, r});
    SignalFacts& f = it->second;
    if (!fresh) {
      f.last_t = t;
      f.newest = r;
    }
    f.range = f.range || aggregated.count(*k) > 0 || std::holds_alternative<RangeRecord>(r);
  };
  // The first file up to the end of its opening snapshot: the first record
  // of a signal that comes after its header's keys were all seen is not
  // needed, since the newest file has a newer one.
  if (files.size() > 1) {
    ManyRecordReader first({files.front()}, true, target);
    std::set<std::string> keys;
    while (const std::optional<Record> r = first.next()) {
      if (const auto* h = std::get_if<HeaderRecord>(&*r)) keys.insert(h->keys.begin(), h->keys.end());
      take(*r);
      if (const std::string* k = signal_name(*r)) keys.erase(*k);
      if (keys.empty() && signal_name(*r) != nullptr) break;
    }
  }
  ManyRecordReader newest({files.back()}, true, target);
  while (const std::optional<Record> r = newest.next()) take(*r);
  return out;
}

LastChanges last_changes(const std::vector<std::string>& files, std::optional<double> since,
                         std::optional<double> until, KeyFilter& filter, const char* target) {
  LastChanges out;
  std::set<std::string> wanted;  // the signals of the newest file read, not found yet
  for (size_t i = files.size(); i-- > 0;) {
    std::map<std::string, Record> in_file;
    std::optional<double> first_t;
    ManyRecordReader records({files[i]}, true, target);
    while (const std::optional<Record> r = records.next()) {
      const double t = get_t(*r);
      if (!first_t) first_t = t;
      filter.note(*r);
      if (const auto* h = std::get_if<HeaderRecord>(&*r); h && out.files_read == 0) {
        for (const auto& k : h->keys) {
          if (filter.empty() || filter.matches(k)) wanted.insert(k);
        }
      }
      if (until && !(t < *until)) continue;
      if (since && t < *since) continue;
      if (is_change(*r) && (filter.empty() || filter.passes(*r))) in_file.insert_or_assign(*signal_name(*r), *r);
    }
    ++out.files_read;
    for (auto& [k, r] : in_file) {
      if (out.found.try_emplace(k, std::move(r)).second) wanted.erase(k);
    }
    if (wanted.empty() && !out.found.empty()) break;
    if (since && first_t && *first_t < *since) break;
  }
  return out;
}

}  // namespace tidemark::reader
