#pragma once
// The history index on disk: one entry (index_entry.h) per finished history
// file, so that what was made once of a file (its summary, the facts of its
// signals, its blocks in time) is never made again, not even after a
// restart. Entries live under the index's root, in a folder per history
// directory (named by a hash of the directory's real path), as the file's
// base name + ".tmidx"; each is written whole under its final name
// (temporary file, rename; not synced: one a crash cut short fails its
// checksum and is made again), so a reader never sees half of one. The
// directories it makes are its user's alone (0700): the index tells what
// the history holds, and the history is not for everyone to read.
// Nothing is ever written into the history directory.
//
// An entry is used only when its head names the file's identity (device,
// inode, size, modification time) and every part read passes its checksum:
// one made of another file under the same name, cut short or damaged is
// refused with a Warn naming it and the reason, and the caller makes it
// again (and stores it over the old one). A root that cannot be created or
// written is one Warn: views and questions go on from the files.
//
// The index keeps to a budget in bytes: tidy() removes the entries of files
// that are gone, then the least recently used ones (a use refreshes an
// entry's modification time, at most once an hour) until it fits.
// Thread-safe: every member may be called at once.

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "reader/at_state.h"
#include "reader/many_record_reader.h"
#include "summary/index_entry.h"

namespace tidemark::trend::serve {

/// The index's root when none is given: $CACHE_DIRECTORY (a service's
/// CacheDirectory=), else $XDG_CACHE_HOME/tidemark, else
/// $HOME/.cache/tidemark; nothing when none of these is set.
std::optional<std::string> default_index_root();

class SummaryIndex;

/// True for a file that may have an entry: a finished, compressed history
/// file (never a work file "…_", whose bytes still change).
bool indexable_file(const std::string& path);

/// A file's identity as an entry records it.
FileKey file_key(const struct stat& st);

/// The facts of the signals of finished files, from `index` (none: every
/// file is read): the questions of tidescan ask it (reader/signal_facts.h).
reader::SignalsLookup signals_lookup(std::shared_ptr<SummaryIndex> index);

/// The index a reader uses, or why the one asked for is refused.
struct ChosenIndex {
  std::shared_ptr<SummaryIndex> index;  // none: off, or no root known
  std::string refused;                  // set when `dir` lies inside the history directory
};

/// `dir` (--index-dir) when given, else default_index_root(); none when
/// `off` (--no-index). A root inside `history_dir` is refused: nothing but
/// the recorder writes there.
ChosenIndex choose_index(const std::optional<std::string>& dir, bool off, uint64_t budget_bytes,
                         const std::string& history_dir, const char* log_target);

/// The block a read from `since` on may start at: the last listed block
/// such that every block before it is listed (`blocks` in order) and holds
/// no record at or after `since`; 0 when none.
size_t start_block(const std::vector<BlockTimes>& blocks, double since);

/// The block after the first listed one that holds a record after `until`
/// (or a NaN time), where a read that ends with the first record after
/// `until` stops at the latest; SIZE_MAX when no listed block does.
size_t end_block(const std::vector<BlockTimes>& blocks, double until);

/// Where tidescan may start each finished file to read from `since` on,
/// from the blocks the index lists (none: read every file whole), and
/// where a read that ends after `until` likely stops.
reader::ManyRecordReader::StartAt block_starts(std::shared_ptr<SummaryIndex> index, double since,
                                               std::optional<double> until);

/// How far tidescan decodes ahead in each finished file the index knows
/// (and start_at() does not open elsewhere), for a read that ends after
/// `until`: the file is then read block-wise, decoded side by side.
reader::ManyRecordReader::ExpectedEnd blockwise_ends(std::shared_ptr<SummaryIndex> index, double until);

/// Where tidescan --at may take up the finished file `path` to find the
/// state at `at`, from the blocks the index lists; nothing to read it from
/// its start (no index or entry, no block to pass, or records the entry's
/// summary left out as implausible, which its block starts do not carry).
std::optional<reader::AtStart> at_start(std::shared_ptr<SummaryIndex> index, const std::string& path, double at);

class SummaryIndex {
 public:
  /// `budget_bytes`: what the entries may take on disk; 0 means a tenth
  /// of the history files' bytes that tidy() finds, at least 64 MiB.
  SummaryIndex(std::string root, uint64_t budget_bytes, const char* log_target);

  const std::string& root() const { return root_; }

  /// The entry of the history file `path` (identity `key`) with the parts
  /// wanted, or nothing: none stored (said at Debug), or one that does not
  /// match or fails a check (a Warn). `latest`: the plausibility bound the
  /// caller's summary must be made under (an entry whose summary left
  /// records out under another bound is made again); none when only the
  /// facts are wanted.
  std::optional<IndexEntry> load(const std::string& path, const FileKey& key, std::optional<double> latest,
                                 const EntryWants& wants);

  /// True when a usable entry of `path` is stored (its head read and checked).
  bool has(const std::string& path, const FileKey& key, double latest);

  /// Stores the entry of `path`; a failure is a Warn (once for a root that
  /// cannot be written).
  void store(const std::string& path, const IndexEntry& entry);

  /// Removes the entries of `history_dir`, when given, whose files are not
  /// among `names` (base names of the files there now: the caller listed
  /// the directory whole), then, across the whole index, the least
  /// recently used entries while it holds more than the budget
  /// (`history_bytes`: the history files' bytes, for the default budget).
  /// Returns the entries removed.
  size_t tidy(const std::optional<std::string>& history_dir, const std::vector<std::string>& names,
              uint64_t history_bytes);

  /// Where the entry of `path` lives.
  std::string entry_path(const std::string& path);

  /// The budget in force: as given, or the default from `history_bytes`.
  uint64_t budget(uint64_t history_bytes) const;

 private:
  std::string folder_of(const std::string& dir);
  void warn_root_once(const std::string& what);

  const std::string root_;
  const uint64_t budget_;
  const char* const target_;

  std::mutex mu_;
  std::map<std::string, std::string> folders_;  // guarded by mu_: history directory -> entry folder
  bool warned_ = false;                         // guarded by mu_
  // The entries refused so far, as the entry file was then (inode, mtime):
  // the same bytes refused again are said at Debug only.
  struct Refused {
    uint64_t ino = 0;
    int64_t sec = 0, nsec = 0;
    bool operator==(const Refused&) const = default;
  };
  std::map<std::string, Refused> refused_;  // guarded by mu_
};

}  // namespace tidemark::trend::serve
