#pragma once
// The answers of views finer than the finest summary level that lie in
// finished files only, kept under a cap in bytes: such a view reads and
// decodes its files from their start (the best part of a second for a few
// minutes of a busy file), and finished files never change, so the same
// view asked again (a reload, a link, back and forward, a second operator)
// is answered from memory. A view is known by the identity of every file it
// was drawn from (device, inode, size, modification time), its window, its
// points, its key patterns and the latest plausible time: a file replaced
// or grown is a new key, and the old answer is never used again. The least
// recently used answers go first when the cap is passed. Thread-safe.

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "summary/summary_cache.h"
#include "trend/trend_source.h"

namespace tidemark::trend::serve {

struct FineViewKey {
  std::vector<FileKey> files;
  double since = 0;
  double until = 0;
  size_t points = 0;
  std::vector<std::string> keys;
  double latest = 0;
  auto operator<=>(const FineViewKey&) const = default;
};

class FineViewCache {
 public:
  explicit FineViewCache(size_t cap_bytes) : cap_(cap_bytes) {}

  /// The answer kept for `key`, or nothing; a hit counts as a use.
  std::shared_ptr<const TrendAnswer> find(const FineViewKey& key);

  /// Keeps `answer` for `key` (an answer larger than the cap is not kept).
  void put(const FineViewKey& key, std::shared_ptr<const TrendAnswer> answer);

  /// The bytes of the answers kept now, and how many there are.
  size_t bytes() const;
  size_t count() const;

  /// About the bytes an answer holds.
  static size_t bytes_of(const TrendAnswer& answer);

 private:
  struct Entry {
    std::shared_ptr<const TrendAnswer> answer;
    size_t bytes = 0;
    std::list<FineViewKey>::iterator lru;
  };
  void evict_locked();

  const size_t cap_;
  mutable std::mutex mu_;
  std::map<FineViewKey, Entry> entries_;  // guarded by mu_
  std::list<FineViewKey> lru_;            // guarded by mu_: most recently used first
  size_t bytes_ = 0;                      // guarded by mu_
};

}  // namespace tidemark::trend::serve
