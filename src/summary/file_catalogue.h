#pragma once
// The files of the history as the trend server sees them on each call:
// every file the reader would choose (the files named on the command line,
// else every file of the history directory), no file twice (a work file
// gives way to its finished file, the compressed stream of a file being
// written to its work file), in start order by their first records, the
// file being written (the work file with the newest name) last. What each
// finished file's first record says is read once per file (device, inode,
// size and modification time) and kept. Thread-safe.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "reader/record_reader.h"
#include "reader/signal_facts.h"
#include "summary/history_presence.h"
#include "summary/summary_cache.h"

namespace tidemark::trend::serve {

/// What a file's first record says.
struct FileFacts {
  bool empty = false;  // no record: not a history file, or one just created
  double first_t = 0;
  std::vector<std::string> keys;
  std::set<std::string> ranges;
};

struct ListedFile {
  std::string path;
  FileKey key;
  reader::Encoding encoding = reader::Encoding::kXz;
  bool live = false;                       // the work file, followed as it grows
  std::shared_ptr<const FileFacts> facts;  // of a finished file
};

class FileCatalogue {
 public:
  FileCatalogue(std::optional<std::vector<std::string>> files, std::string history_dir);

  /// The files now, in start order, the one being written last.
  std::vector<ListedFile> list();

  /// Why the history directory cannot be listed now, if it cannot (never
  /// when files were named).
  std::optional<std::string> unreadable() const;

  /// What a finished file's signals are known to say without reading it
  /// (the history index), or nothing.
  using KnownSignals = std::function<std::shared_ptr<const reader::FileSignals>(const ListedFile& f)>;
  /// Takes a file's first-record facts from `known` where it has them. Set
  /// it before the first list().
  void facts_from(KnownSignals known) { known_ = std::move(known); }

  const std::string& history_dir() const { return history_dir_; }
  /// True when files were named (the history directory is not listed).
  bool named() const { return files_.has_value(); }

 private:
  std::vector<ListedFile> candidates();
  std::shared_ptr<const FileFacts> facts_of(const ListedFile& f);
  std::shared_ptr<const FileFacts> read_facts(const std::string& path);

  const std::optional<std::vector<std::string>> files_;
  const std::string history_dir_;
  HistoryPresence presence_;  // of history_dir_ (not looked at when files_ are named)
  KnownSignals known_;        // set before list(), then only read

  std::mutex mu_;
  std::map<FileKey, std::shared_ptr<const FileFacts>> facts_;  // guarded by mu_
};

/// The paths of `files`, in order.
std::vector<std::string> paths_of(const std::vector<ListedFile>& files);

}  // namespace tidemark::trend::serve
