#include "summary/summary_index.h"

#include <fcntl.h>
#include <lzma.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "fileio/atomic_write.h"
#include "fileio/durable.h"
#include "fileio/file_status.h"
#include "fileio/fileio.h"
#include "fileio/list_dir.h"
#include "logging/log.h"
#include "reader/record_reader.h"
#include "text/debug_text.h"

namespace tidemark::trend::serve {
namespace {

constexpr std::string_view kSuffix = ".tmidx";
constexpr std::time_t kTouchEverySeconds = 3600;
constexpr uint64_t kLeastBudget = uint64_t{64} << 20;
constexpr uint64_t kBudgetShare = 10;  // the default budget: a tenth of the history's bytes

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int64_t mtime_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

bool indexable_file(const std::string& path) {
  return !path.ends_with("_") && reader::encoding_of(path, true) == reader::Encoding::kXz;
}

FileKey file_key(const struct stat& st) {
  return FileKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                 mtime_ns(st)};
}

namespace {

/// The entry of the history file `path` as it is now, with the parts
/// wanted, for a reader that asks the index before the file; nothing for a
/// file that may have none, or none that matches.
std::optional<IndexEntry> entry_of(SummaryIndex& index, const std::string& path, const EntryWants& wants) {
  if (!indexable_file(path)) return std::nullopt;
  const std::optional<struct stat> st = file_status(path);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  // No plausibility bound is passed, so load() takes an entry whatever bound its summary was made
  // under; a caller that minds must look at `implausible` itself, as at_start() does.
  return index.load(path, file_key(*st), std::nullopt, wants);
}

/// The facts, the blocks and where a read takes up the file at each.
EntryWants blocks_and_facts() {
  EntryWants wants;
  wants.facts = true;
  wants.blocks = true;
  return wants;
}

}  // namespace

// The returned function holds its own share of the index, so it may outlive the caller's pointer.
reader::SignalsLookup signals_lookup(std::shared_ptr<SummaryIndex> index) {
  if (!index) return nullptr;
  return [index = std::move(index)](const std::string& path) -> std::shared_ptr<const reader::FileSignals> {
    EntryWants wants;
    wants.facts = true;
    std::optional<IndexEntry> e = entry_of(*index, path, wants);
    return e ? e->facts : nullptr;
  };
}

// With latest times 10, 20 and 30 in blocks 0 to 2 and `since` 25, blocks 0 and 1 are passed and
// the result is 2. With `since` 50 it is still 2, as the last listed block has no listed successor
// to move on to. The loop ends at the first gap in the block numbers, because nothing is known of
// a block that is not listed.
size_t start_block(const std::vector<BlockTimes>& blocks, double since) {
  size_t start = 0;
  for (size_t i = 0; i < blocks.size() && blocks[i].block == i; ++i) {
    if (!(blocks[i].max_t < since)) break;  // a record at or after `since` (or a NaN time) in block i
    if (i + 1 < blocks.size() && blocks[i + 1].block == i + 1) start = i + 1;
  }
  return start;
}

// With latest times 10, 20 and 30 and `until` 20, block 2 is the first to go past it, so the
// result is 3. A time equal to `until` does not end the search, since more records at that time
// may follow. The negated comparison makes a NaN time count as past the end.
size_t end_block(const std::vector<BlockTimes>& blocks, double until) {
  for (size_t i = 0; i < blocks.size() && blocks[i].block == i; ++i) {
    if (!(blocks[i].max_t <= until)) return i + 1;
  }
  return SIZE_MAX;
}

reader::ManyRecordReader::StartAt block_starts(std::shared_ptr<SummaryIndex> index, double since,
                                               std::optional<double> until) {
  if (!index) return nullptr;
  return [index = std::move(index), since,
          until](const std::string& path) -> std::optional<reader::ManyRecordReader::FileStart> {
    const std::optional<IndexEntry> e = entry_of(*index, path, blocks_and_facts());
    if (!e || !e->facts->first_t) return std::nullopt;
    const size_t block = start_block(e->blocks, since);
    // Block 0 is the start of the file, so there is nothing to skip.
    if (block == 0) return std::nullopt;
    return reader::ManyRecordReader::FileStart{block, *e->facts->first_t,
                                               until ? end_block(e->blocks, *until) : SIZE_MAX};
  };
}

reader::ManyRecordReader::ExpectedEnd blockwise_ends(std::shared_ptr<SummaryIndex> index, double until) {
  if (!index) return nullptr;
  return [index = std::move(index), until](const std::string& path) -> std::optional<size_t> {
    EntryWants wants;
    wants.blocks = true;
    wants.block_times_only = true;
    const std::optional<IndexEntry> e = entry_of(*index, path, wants);
    if (!e) return std::nullopt;
    return end_block(e->blocks, until);
  };
}

// Unlike block_starts(), which only skips records, this must also hand over the state those
// skipped records left behind, so it needs a recorded start for exactly the chosen block.
// start_block() passes blocks strictly before its bound; the next double above `at` turns that
// into "at or before". With `at` 20, a block whose latest time is 20 is passed as well, and its
// records count towards the state.
std::optional<reader::AtStart> at_start(std::shared_ptr<SummaryIndex> index, const std::string& path, double at) {
  if (!index) return std::nullopt;
  const std::optional<IndexEntry> e = entry_of(*index, path, blocks_and_facts());
  if (!e || e->implausible > 0 || !e->facts->first_t) return std::nullopt;
  // Every record before the block lies at or before `at`.
  const size_t block = start_block(e->blocks, std::nextafter(at, std::numeric_limits<double>::infinity()));
  if (block == 0) return std::nullopt;
  const auto s =
      std::find_if(e->starts.begin(), e->starts.end(), [&](const BlockStart& b) { return b.block == block; });
  // Taken up after the file's own header only: a second header would have let go of what came before it.
  if (s == e->starts.end() || !std::holds_alternative<HeaderRecord>(s->marker) ||
      get_t(s->marker) != *e->facts->first_t) {
    return std::nullopt;
  }
  reader::AtStart start;
  start.block = block;
  start.first_t = *e->facts->first_t;
  start.last = s->carried;
  const TrendBuilder::Watch& w = s->watch;
  // The stall watch goes on from where it stood at the block; a stall still open there is handed
  // over with its range so far, so that one spanning the block is not lost.
  start.stalls.resume(w.reached, w.ranges, w.stalled ? std::optional(reader::Stall{w.from, w.to}) : std::nullopt,
                      w.waiting);
  return start;
}

std::optional<std::string> default_index_root() {
  // A service's CacheDirectory= may list several: the first is ours.
  if (const char* c = std::getenv("CACHE_DIRECTORY"); c && *c) {
    const std::string dirs(c);
    return dirs.substr(0, dirs.find(':'));
  }
  // A relative path is passed over, as it would put the index in a place that depends on the
  // working directory.
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x == '/') return std::string(x) + "/tidemark";
  if (const char* h = std::getenv("HOME"); h && *h == '/') return std::string(h) + "/.cache/tidemark";
  return std::nullopt;
}

namespace {

/// `path` with every symbolic link resolved, also when its last parts do
/// not exist yet (they are taken as written).
std::string resolved(const std::string& path) {
  if (auto real = real_path(path)) return *real;
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return resolved(".") + "/" + path;
  if (slash == 0) return path;
  // Drops one part at a time until the rest exists: for "/a/b/c" where only "/a" does, "/a" is
  // resolved and "/b" and "/c" are put back as written.
  return resolved(path.substr(0, slash)) + path.substr(slash);
}

}  // namespace

ChosenIndex choose_index(const std::optional<std::string>& dir, bool off, uint64_t budget_bytes,
                         const std::string& history_dir, const char* log_target) {
  if (off) return {};
  const std::optional<std::string> root = dir ? dir : default_index_root();
  // An empty directory name counts as none given: the reader goes on without an index and this is
  // no refusal.
  if (!root || root->empty()) {
    LOG_DEBUG(log_target, "no history index: no --index-dir, $CACHE_DIRECTORY, $XDG_CACHE_HOME or $HOME");
    return {};
  }
  const std::string index_real = resolved(*root);
  if (!history_dir.empty()) {
    const std::string history_real = resolved(history_dir);
    // Both sides are resolved first, so a symbolic link into the history directory is caught too.
    // The added slash keeps a neighbour apart: "/data/hist2" does not lie inside "/data/hist".
    if (index_real == history_real || index_real.starts_with(history_real + "/")) {
      return {nullptr, fmt::format("the history index {} lies inside the history directory {}: nothing but the "
                                   "recorder writes there; give --index-dir another directory",
                                   debug_quote(*root), debug_quote(history_dir))};
    }
  }
  // Nothing is created on disk here; the directories are made by the first store().
  return {std::make_shared<SummaryIndex>(*root, budget_bytes, log_target), std::string()};
}

SummaryIndex::SummaryIndex(std::string root, uint64_t budget_bytes, const char* log_target)
    : root_(std::move(root)), budget_(budget_bytes), target_(log_target) {}

uint64_t SummaryIndex::budget(uint64_t history_bytes) const {
  // For a history below 640 MiB a tenth would be under the least budget, so 64 MiB holds; 10 GiB
  // of history gives 1 GiB.
  return budget_ != 0 ? budget_ : std::max(kLeastBudget, history_bytes / kBudgetShare);
}

std::string SummaryIndex::folder_of(const std::string& dir) {
  std::lock_guard lock(mu_);
  auto it = folders_.find(dir);
  if (it == folders_.end()) {
    // Hashing the real path gives one folder to a directory reached by different spellings or
    // links. When it cannot be resolved, the path as given is hashed. The result is kept for the
    // life of this object.
    const std::string real = real_path(dir).value_or(dir);
    const uint64_t hash = lzma_crc64(reinterpret_cast<const uint8_t*>(real.data()), real.size(), 0);
    it = folders_.emplace(dir, fmt::format("{}/{:016x}", root_, hash)).first;
  }
  return it->second;
}

std::string SummaryIndex::entry_path(const std::string& path) {
  return folder_of(dir_of(path)) + "/" + base_name(path) + std::string(kSuffix);
}

void SummaryIndex::warn_root_once(const std::string& what) {
  {
    std::lock_guard lock(mu_);
    // The flag is per index, not per reason: after the first warning a different failure of the
    // root is silent too. It is set under the lock, and the log is written after the lock is
    // released.
    if (warned_) return;
    warned_ = true;
  }
  LOG_WARN(target_, "the history index in {} cannot be used: {}; views and questions are answered from the files",
           debug_quote(root_), what);
}

// Opens the entry once and does the status, the read and the touch on that descriptor, so all
// three concern the same file even if a store() renames a new one into place meanwhile. The checks
// run from the entry's own soundness to its identity and then to the plausibility bound; the
// modification time is refreshed only for an entry that passed them all.
std::optional<IndexEntry> SummaryIndex::load(const std::string& path, const FileKey& key, std::optional<double> latest,
                                             const EntryWants& wants) {
  const std::string entry_file = entry_path(path);
  const UniqueFd fd = open_file(entry_file, O_RDONLY);
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) {
      LOG_DEBUG(target_, "no index entry for {}", debug_quote(path));
    } else {
      LOG_WARN(target_, "cannot read the index entry {}: {}; {} is read instead", debug_quote(entry_file),
               std::strerror(errno), debug_quote(path));
    }
    return std::nullopt;
  }
  const std::optional<struct stat> st = file_status(fd.get());
  if (!st) return std::nullopt;
  ReadEntry read = read_entry(fd.get(), static_cast<uint64_t>(st->st_size), wants, path);
  std::string why = std::move(read.error);
  if (read.entry) {
    // The name is compared as well as the identity, so an entry renamed to stand for another file
    // is refused.
    if (read.entry->name != base_name(path) || read.entry->key != key) {
      why = "it was made of another file of that name (device, inode, size or modification time differ)";
    } else if (latest && read.entry->implausible > 0 && read.entry->latest != *latest) {
      // Not a defect of the entry, hence Debug and no place in `refused_`. An entry that left no
      // records out is taken under whatever bound the caller has.
      LOG_DEBUG(target_, "the index entry of {} left records out as too late: made again", debug_quote(path));
      return std::nullopt;
    }
  }
  if (!why.empty()) {
    // Said once for these bytes: the catalogue and a view may both meet it before it is made again.
    const Refused seen{static_cast<uint64_t>(st->st_ino), st->st_mtim.tv_sec, st->st_mtim.tv_nsec};
    bool again = false;
    {
      std::lock_guard lock(mu_);
      auto [it, added] = refused_.try_emplace(entry_file, seen);
      // True only when this entry file was refused before with the same inode and modification
      // time. A rewritten entry that fails again differs in these and gets a new Warn.
      again = !added && it->second == seen;
      it->second = seen;
    }
    if (again) {
      LOG_DEBUG(target_, "the index entry {} is not used: {}", debug_quote(entry_file), why);
    } else {
      LOG_WARN(target_, "the index entry {} is not used: {}; it is made again from {}", debug_quote(entry_file), why,
               debug_quote(path));
    }
    return std::nullopt;
  }
  // A use makes it younger for the budget (the least recently used go first).
  if (std::time(nullptr) - st->st_mtim.tv_sec > kTouchEverySeconds) touch_file(fd.get());
  return std::move(read.entry);
}

// Applies the same tests of name, identity and bound as load(), but logs nothing about a refusal
// and does not touch the entry, so asking does not save it from tidy().
bool SummaryIndex::has(const std::string& path, const FileKey& key, double latest) {
  const UniqueFd fd = open_file(entry_path(path), O_RDONLY);
  if (!fd) return false;
  const std::optional<struct stat> st = file_status(fd.get());
  if (!st) return false;
  const ReadEntry read = read_entry(fd.get(), static_cast<uint64_t>(st->st_size), EntryWants{}, path);
  return read.entry && read.entry->name == base_name(path) && read.entry->key == key &&
         (read.entry->implausible == 0 || read.entry->latest == latest);
}

void SummaryIndex::store(const std::string& path, const IndexEntry& entry) {
  const std::string folder = folder_of(dir_of(path));
  // Tried at each store, so a folder removed while the process runs is made again.
  if (const Failure f = try_create_private_dirs(folder)) {
    warn_root_once(*f);
    return;
  }
  const std::string entry_file = entry_path(path);
  // No sync: a cut or lost entry fails its checksum and is made again, and
  // the recorder beside it has the disk's syncs to itself.
  if (const Failure f = try_write_file_atomically(entry_file, encode_entry(entry), AtomicSync::kNoSync)) {
    LOG_WARN(target_, "the index entry of {} was not stored: {}", debug_quote(path), *f);
    return;
  }
  LOG_DEBUG(target_, "stored the index entry {}", debug_quote(entry_file));
}

// Works in two passes: first the folder of `history_dir` against the names present, then the
// entries in all folders under the root against the budget. The second pass lists the disk afresh,
// so what the first removed is no longer counted. An incomplete `names` would cost the entries of
// files that still exist.
size_t SummaryIndex::tidy(const std::optional<std::string>& history_dir, const std::vector<std::string>& names,
                          uint64_t history_bytes) {
  size_t removed = 0;
  const std::set<std::string> present(names.begin(), names.end());
  const std::string folder = history_dir ? folder_of(*history_dir) : std::string();
  std::vector<std::string> entries;
  if (history_dir && try_list_dir(folder, entries)) entries.clear();  // nothing stored yet
  for (const std::string& e : entries) {
    const std::string p = folder + "/" + e;
    if (e.ends_with(kSuffix)) {
      // Cutting the suffix gives back the history file's name: "x.xz.tmidx" belongs to "x.xz".
      if (!present.count(e.substr(0, e.size() - kSuffix.size())) && remove_name(p) == 0) ++removed;
    } else if (e.find(std::string(kSuffix) + ".") != std::string::npos) {
      // The temporary of a store that never ended (the process was killed).
      const auto st = link_status(p);
      // A younger temporary may belong to a store still under way, perhaps in another process, so
      // it is left alone. These are not entries and do not count in `removed`.
      if (st && std::time(nullptr) - st->st_mtim.tv_sec > kTouchEverySeconds) remove_name(p);
    }
  }
  // The whole index against the budget, the least recently used first.
  struct Entry {
    int64_t used;
    uint64_t bytes;
    std::string path;
  };
  std::vector<Entry> all;
  uint64_t total = 0;
  std::vector<std::string> folders;
  if (try_list_dir(root_, folders)) return removed;
  for (const std::string& f : folders) {
    std::vector<std::string> names_there;
    // Whatever in the root cannot be listed, such as a plain file, is passed over.
    if (try_list_dir(root_ + "/" + f, names_there)) continue;
    for (const std::string& n : names_there) {
      if (!n.ends_with(kSuffix)) continue;
      std::string p = root_ + "/" + f + "/" + n;
      // The status is that of the name itself, so a symbolic link is neither counted nor removed.
      if (const auto st = link_status(p); st && S_ISREG(st->st_mode)) {
        total += static_cast<uint64_t>(st->st_size);
        all.push_back(Entry{mtime_ns(*st), static_cast<uint64_t>(st->st_size), std::move(p)});
      }
    }
  }
  const uint64_t cap = budget(history_bytes);
  if (total <= cap) return removed;
  std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.used < b.used; });
  // With a budget of 100 and entries of 40, 50 and 60 bytes, oldest first, the total of 150 falls
  // to 110 and then 60, and the newest stays. A removal that fails leaves the total as it is, so
  // the loop goes on to the next entry.
  for (const Entry& e : all) {
    if (total <= cap) break;
    if (remove_name(e.path) == 0) {
      total -= e.bytes;
      ++removed;
    }
  }
  LOG_INFO(target_, "the history index holds {} bytes after removing the least recently used (budget {} bytes)", total,
           cap);
  return removed;
}

}  // namespace tidemark::trend::serve
