/*
 * Keeps built summaries in a map by key beside a list in order of use, both under one mutex. An
 * entry with an empty summary marks a build in progress: get() leaves that marker, builds without
 * the lock, then replaces or drops the marker and wakes the waiters on each way out. Insertion
 * ends with eviction, which brings the byte count back under the room left by the reserved bytes.
 */
#include "summary/summary_cache.h"

namespace tidemark::trend::serve {

template <class Key>
std::shared_ptr<const FileSummary> SummaryCacheOf<Key>::get(
    const Key& key, const std::function<std::shared_ptr<const FileSummary>()>& build) {
  {
    std::unique_lock lock(mu_);
    for (;;) {
      auto it = entries_.find(key);
      if (it == entries_.end()) {
        entries_.emplace(key, Entry{});  // this call builds it
        break;
      }
      if (it->second.summary) {
        // Splicing moves the list node itself, so the iterator kept in the entry stays valid.
        lru_.splice(lru_.begin(), lru_, it->second.lru);
        return it->second.summary;
      }
      built_.wait(lock);  // another request builds it: wait, then look again
    }
  }
  std::shared_ptr<const FileSummary> summary;
  try {
    // Runs unlocked, so other keys are served meanwhile; the marker holds this key.
    summary = build();
  } catch (...) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
    built_.notify_all();
    throw;
  }
  std::lock_guard lock(mu_);
  // The marker goes even when nothing was built: a woken waiter then finds no entry and builds for
  // itself.
  entries_.erase(key);
  if (summary) insert_locked(key, summary);
  built_.notify_all();
  return summary;
}

template <class Key>
std::shared_ptr<const FileSummary> SummaryCacheOf<Key>::peek(const Key& key) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  return it->second.summary;
}

template <class Key>
void SummaryCacheOf<Key>::put(const Key& key, std::shared_ptr<const FileSummary> summary) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  if (it != entries_.end()) {
    if (!it->second.summary) return;  // being built: that one goes in
    bytes_ -= it->second.bytes;
    lru_.erase(it->second.lru);
    entries_.erase(it);
  }
  insert_locked(key, std::move(summary));
}

template <class Key>
void SummaryCacheOf<Key>::insert_locked(const Key& key, std::shared_ptr<const FileSummary> summary) {
  Entry e;
  e.bytes = summary->bytes();
  e.summary = std::move(summary);
  lru_.push_front(key);
  e.lru = lru_.begin();
  bytes_ += e.bytes;
  entries_[key] = std::move(e);
  // The new key is at the front, so a summary larger than the whole room goes last, after all
  // others.
  evict_locked();
}

template <class Key>
void SummaryCacheOf<Key>::set_reserved(size_t bytes) {
  std::lock_guard lock(mu_);
  reserved_ = bytes;
  evict_locked();
}

template <class Key>
size_t SummaryCacheOf<Key>::room() const {
  std::lock_guard lock(mu_);
  return room_locked();
}

template <class Key>
void SummaryCacheOf<Key>::evict_locked() {
  while (bytes_ > room_locked() && !lru_.empty()) {
    // Copied, since pop_back() destroys the list's own key.
    const Key victim = lru_.back();
    lru_.pop_back();
    const auto it = entries_.find(victim);
    bytes_ -= it->second.bytes;
    entries_.erase(it);
  }
}

template <class Key>
bool SummaryCacheOf<Key>::contains(const Key& key) const {
  std::lock_guard lock(mu_);
  return entries_.count(key) > 0;
}

template <class Key>
size_t SummaryCacheOf<Key>::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

template <class Key>
size_t SummaryCacheOf<Key>::count() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

template class SummaryCacheOf<FileKey>;
template class SummaryCacheOf<LevelKey>;

}  // namespace tidemark::trend::serve
