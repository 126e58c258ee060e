#pragma once
// The summaries of finished history files, kept under a cap in bytes
// (less what the caller holds besides under the same cap).
// A file is known by device, inode, size and modification time: a finished
// file never changes, so a summary stays right for as long as those do.
// The least recently used summaries go first when the cap is passed; one
// that a request still holds (shared_ptr) lives on until it lets go. Two
// requests that need the summary of the same file build it once: the second
// waits for the first. Thread-safe.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "summary/file_summary.h"

namespace tidemark::trend::serve {

struct FileKey {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  auto operator<=>(const FileKey&) const = default;
};

/// A file's summary from one level up (the finer levels left out).
struct LevelKey {
  FileKey file;
  size_t level = 0;
  auto operator<=>(const LevelKey&) const = default;
};

/// Keyed by FileKey (whole summaries) or LevelKey (summaries from a level up).
template <class Key>
class SummaryCacheOf {
 public:
  explicit SummaryCacheOf(size_t cap_bytes) : cap_(cap_bytes) {}

  /// The summary of the file `key`: the cached one, else the one `build`
  /// makes (nothing when it gives nothing: the file is damaged or the
  /// request was cancelled; a later call builds again).
  std::shared_ptr<const FileSummary> get(const Key& key,
                                         const std::function<std::shared_ptr<const FileSummary>()>& build);

  /// The cached summary of `key`, if any, without building it; a look that
  /// does not count as a use.
  std::shared_ptr<const FileSummary> peek(const Key& key);

  /// True when the summary of `key` is cached (or being built); it does not
  /// count as a use.
  bool contains(const Key& key) const;

  size_t cap() const { return cap_; }

  /// Bytes held elsewhere under the same cap (the records and cells of the
  /// file being written): the summaries get what is left, evicted now if
  /// they hold more.
  void set_reserved(size_t bytes);

  /// The bytes the summaries may take now: the cap less the reserved bytes.
  size_t room() const;

  /// Puts a summary made elsewhere (a work file read to its end that has
  /// just become this finished file).
  void put(const Key& key, std::shared_ptr<const FileSummary> summary);

  /// The bytes of the summaries cached now.
  size_t bytes() const;
  size_t count() const;

 private:
  struct Entry {
    std::shared_ptr<const FileSummary> summary;  // empty while it is built
    size_t bytes = 0;
    typename std::list<Key>::iterator lru;  // valid once built
  };
  void insert_locked(const Key& key, std::shared_ptr<const FileSummary> summary);
  void evict_locked();
  size_t room_locked() const { return cap_ > reserved_ ? cap_ - reserved_ : 0; }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable built_;  // signalled when a build ends (mu_)
  std::map<Key, Entry> entries_;   // guarded by mu_
  std::list<Key> lru_;             // guarded by mu_: most recently used first, built entries only
  size_t bytes_ = 0;               // guarded by mu_: the bytes of the built entries
  size_t reserved_ = 0;            // guarded by mu_
};

extern template class SummaryCacheOf<FileKey>;
extern template class SummaryCacheOf<LevelKey>;
using SummaryCache = SummaryCacheOf<FileKey>;

}  // namespace tidemark::trend::serve
