/*
 * Matches signal names against the patterns and keeps two results: the first matching index for
 * each name, and a flag for each pattern that some name has met. matches(), passes() and note()
 * all go through first_match(), the one place that fills both, so unmatched() speaks only for the
 * names shown before it is called.
 */
#include "reader/key_filter.h"

#include <fnmatch.h>

#include "logging/log.h"
#include "text/debug_text.h"

namespace tidemark::reader {
const std::string* signal_name(const Record& r) {
  if (const auto* range = std::get_if<RangeRecord>(&r)) return &range->k;
  if (const auto* value = std::get_if<ValueRecord>(&r)) return &value->k;
  return nullptr;
}

// used_ takes its size from patterns_, not from the moved-from argument, so patterns_ must stay
// declared before it.
KeyFilter::KeyFilter(std::vector<std::string> patterns)
    : patterns_(std::move(patterns)), used_(patterns_.size(), false) {}

int KeyFilter::first_match(const std::string& name) {
  const auto it = seen_.find(name);
  if (it != seen_.end()) return it->second;
  int found = -1;
  for (size_t i = 0; i < patterns_.size(); ++i) {
    // A name matched by an earlier pattern still counts for the later ones.
    if (::fnmatch(patterns_[i].c_str(), name.c_str(), 0) == 0) {
      used_[i] = true;
      if (found < 0) found = static_cast<int>(i);
    }
  }
  // Misses are kept too, as -1. With patterns "a*" and "ab", the name "ab" gives 0 but flags both.
  seen_.emplace(name, found);
  return found;
}

bool KeyFilter::matches(const std::string& name) { return first_match(name) >= 0; }

bool KeyFilter::passes(const Record& r) {
  const std::string* name = signal_name(r);
  return name != nullptr && matches(*name);
}

void KeyFilter::note(const Record& r) {
  if (const auto* header = std::get_if<HeaderRecord>(&r)) {
    for (const auto& k : header->keys) first_match(k);
  } else if (const std::string* name = signal_name(r)) {
    first_match(*name);
  }
}

std::vector<std::string> KeyFilter::unmatched() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < patterns_.size(); ++i) {
    if (!used_[i]) out.push_back(patterns_[i]);
  }
  return out;
}

void KeyFilter::warn_unmatched(const char* target) const {
  for (const auto& p : unmatched()) {
    LOG_WARN(target, "--key {} matches no signal in the files read", debug_quote(p));
  }
}

}  // namespace tidemark::reader
