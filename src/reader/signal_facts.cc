#include "reader/signal_facts.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "reader/many_record_reader.h"

namespace tidemark::reader {
namespace {

void add_once(std::vector<std::string>& to, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    if (std::find(to.begin(), to.end(), n) == to.end()) to.push_back(n);
  }
}

/// What a file's facts say to a filter that reading the file would have shown it.
void note_signals(const FileSignals& facts, KeyFilter& filter) {
  HeaderRecord header;
  header.keys = facts.keys;
  filter.note(header);
  for (const auto& [k, s] : facts.signals) filter.note(s.newest);
}

}  // namespace

bool is_change(const Record& r) {
  if (const auto* v = std::get_if<ValueRecord>(&r)) return v->reason == ValueReason::Change;
  if (const auto* g = std::get_if<RangeRecord>(&r)) return g->reason != RangeReason::Forced;
  return false;
}

void FileSignals::add(const Record& r) {
  const double t = get_t(r);
  if (!first_t) {
    first_t = t;
    if (const auto* h = std::get_if<HeaderRecord>(&r)) first_header = *h;
  }
  // fmin/fmax: a NaN time (a damaged clock) never takes the place of a number.
  min_t = min_t ? std::fmin(*min_t, t) : t;
  max_t = max_t ? std::fmax(*max_t, t) : t;
  if (const auto* h = std::get_if<HeaderRecord>(&r)) {
    add_once(keys, h->keys);
    add_once(aggregated, h->aggregated_keys);
    for (const std::string& k : h->aggregated_keys) {
      if (auto it = signals.find(k); it != signals.end()) it->second.range = true;
    }
    return;
  }
  const std::string* k = signal_name(r);
  if (k == nullptr) return;
  auto [it, fresh] = signals.try_emplace(*k);
  Signal& s = it->second;
  if (fresh) {
    s.first_t = t;
    s.range = std::find(aggregated.begin(), aggregated.end(), *k) != aggregated.end();
  }
  s.newest = r;
  s.range = s.range || std::holds_alternative<RangeRecord>(r);
  if (is_change(r)) s.change = r;
}

std::map<std::string, SignalFacts> list_signals(const std::vector<std::string>& files, KeyFilter& filter,
                                                const char* target, const SignalsLookup& lookup) {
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
  if (const std::shared_ptr<const FileSignals> facts = lookup ? lookup(files.back()) : nullptr) {
    note_signals(*facts, filter);
    aggregated.insert(facts->aggregated.begin(), facts->aggregated.end());
    for (const auto& [k, s] : facts->signals) {
      if (!(filter.empty() || filter.passes(s.newest))) continue;
      auto [it, fresh] = out.try_emplace(k, SignalFacts{false, s.first_t, get_t(s.newest), s.newest});
      if (!fresh) {
        it->second.last_t = get_t(s.newest);
        it->second.newest = s.newest;
      }
      it->second.range = it->second.range || s.range || aggregated.count(k) > 0;
    }
    return out;
  }
  ManyRecordReader newest({files.back()}, true, target);
  while (const std::optional<Record> r = newest.next()) take(*r);
  return out;
}

namespace {

/// One file's part of last_changes: the last change of each signal in the
/// window, by name, and the file's first record time and header keys.
struct FileChanges {
  std::map<std::string, Record> changes;
  std::optional<double> first_t;
  std::vector<std::string> keys;
};

FileChanges read_changes(const std::string& file, std::optional<double> since, std::optional<double> until,
                         KeyFilter& filter, const char* target) {
  FileChanges out;
  ManyRecordReader records({file}, true, target);
  while (const std::optional<Record> r = records.next()) {
    const double t = get_t(*r);
    if (!out.first_t) out.first_t = t;
    filter.note(*r);
    if (const auto* h = std::get_if<HeaderRecord>(&*r)) add_once(out.keys, h->keys);
    if (until && !(t < *until)) continue;
    if (since && t < *since) continue;
    if (is_change(*r) && (filter.empty() || filter.passes(*r))) out.changes.insert_or_assign(*signal_name(*r), *r);
  }
  return out;
}

/// The same from facts gathered before, when every record of the file lies
/// inside the window (else the file must be read).
std::optional<FileChanges> changes_of(const FileSignals& facts, std::optional<double> since,
                                      std::optional<double> until, KeyFilter& filter) {
  if (facts.min_t && ((since && !(*facts.min_t >= *since)) || (until && !(*facts.max_t < *until)))) {
    return std::nullopt;
  }
  note_signals(facts, filter);
  FileChanges out;
  out.first_t = facts.first_t;
  out.keys = facts.keys;
  for (const auto& [k, s] : facts.signals) {
    if (s.change && (filter.empty() || filter.passes(*s.change))) out.changes.emplace(k, *s.change);
  }
  return out;
}

}  // namespace

LastChanges last_changes(const std::vector<std::string>& files, std::optional<double> since,
                         std::optional<double> until, KeyFilter& filter, const char* target,
                         const SignalsLookup& lookup) {
  LastChanges out;
  std::set<std::string> wanted;  // the signals of the newest file read, not found yet
  for (size_t i = files.size(); i-- > 0;) {
    std::optional<FileChanges> in_file;
    if (const std::shared_ptr<const FileSignals> facts = lookup ? lookup(files[i]) : nullptr) {
      in_file = changes_of(*facts, since, until, filter);
    }
    if (!in_file) {
      in_file = read_changes(files[i], since, until, filter, target);
      ++out.files_decoded;
    }
    if (out.files_read == 0) {
      for (const auto& k : in_file->keys) {
        if (filter.empty() || filter.matches(k)) wanted.insert(k);
      }
    }
    ++out.files_read;
    for (auto& [k, r] : in_file->changes) {
      if (out.found.try_emplace(k, std::move(r)).second) wanted.erase(k);
    }
    if (wanted.empty() && !out.found.empty()) break;
    if (since && in_file->first_t && *in_file->first_t < *since) break;
  }
  return out;
}

}  // namespace tidemark::reader
