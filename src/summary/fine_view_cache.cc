/*
 * Entries sit in a map, their keys also in a list ordered by use, and each entry holds its list
 * position, so a hit or a replacement needs no search of the list.
 */
#include "summary/fine_view_cache.h"

namespace tidemark::trend::serve {

size_t FineViewCache::bytes_of(const TrendAnswer& answer) {
  size_t n = sizeof(TrendAnswer) + answer.trend.gaps.capacity() * sizeof(Gap);
  for (const SignalSeries& s : answer.trend.signals) n += s.bytes();
  for (const std::string& f : answer.files) n += sizeof(std::string) + f.capacity();
  return n;
}

std::shared_ptr<const TrendAnswer> FineViewCache::find(const FineViewKey& key) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  // Relinks the node, so the stored iterator stays valid.
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  return it->second.answer;
}

void FineViewCache::put(const FineViewKey& key, std::shared_ptr<const TrendAnswer> answer) {
  const size_t bytes = bytes_of(*answer) + sizeof(FineViewKey) + key.files.size() * sizeof(FileKey);
  // Let in, it would push out every other answer and then itself.
  if (bytes > cap_) return;
  std::lock_guard lock(mu_);
  if (const auto it = entries_.find(key); it != entries_.end()) {
    bytes_ -= it->second.bytes;
    lru_.erase(it->second.lru);
    entries_.erase(it);
  }
  lru_.push_front(key);
  entries_[key] = Entry{std::move(answer), bytes, lru_.begin()};
  bytes_ += bytes;
  evict_locked();
}

// The caller holds mu_. With a cap of 100, entries of 40 and 40 and a new 50 make 130; dropping
// the oldest leaves 90.
void FineViewCache::evict_locked() {
  while (bytes_ > cap_ && !lru_.empty()) {
    const auto it = entries_.find(lru_.back());
    bytes_ -= it->second.bytes;
    entries_.erase(it);
    lru_.pop_back();
  }
}

size_t FineViewCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t FineViewCache::count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace tidemark::trend::serve
