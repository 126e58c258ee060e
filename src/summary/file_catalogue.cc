#include "summary/file_catalogue.h"

#include <algorithm>

#include "fileio/file_status.h"
#include "history/history_format.h"
#include "logging/log.h"
#include "reader/candidates.h"
#include "reader/find_interesting_files.h"
#include "summary/summary_index.h"
#include "text/debug_text.h"

namespace tidemark::trend::serve {
namespace {

constexpr const char* kTarget = "tidetrend";

/// True when `path` is read as part of another file of `names`: a work file
/// whose finished file is there, the compressed stream of a file being
/// written whose work file or finished file is there.
bool read_elsewhere(const std::string& path, const std::set<std::string>& names) {
  if (path.ends_with(".msgpack.xz_")) {
    const std::string base = path.substr(0, path.size() - kXzWorkSuffix.size());
    return names.count(work_file_name(base)) || names.count(finished_file_name(base));
  }
  if (is_msgpack_work_file(path)) {
    const std::string base = path.substr(0, path.size() - kWorkSuffix.size());
    return names.count(finished_file_name(base)) > 0;
  }
  return false;
}

}  // namespace

FileCatalogue::FileCatalogue(std::optional<std::vector<std::string>> files, std::string history_dir)
    : files_(std::move(files)), history_dir_(std::move(history_dir)), presence_(history_dir_) {}

std::optional<std::string> FileCatalogue::unreadable() const {
  if (files_) return std::nullopt;
  return presence_.last();
}

std::vector<std::string> paths_of(const std::vector<ListedFile>& files) {
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.path);
  return names;
}

/// The regular files the reader would choose, none read twice, the work
/// file with the newest name marked live.
std::vector<ListedFile> FileCatalogue::candidates() {
  if (!files_) presence_.check();
  const std::vector<std::string> candidates = reader::candidate_files(files_, history_dir_, kTarget);
  const std::set<std::string> names(candidates.begin(), candidates.end());
  std::vector<ListedFile> out;
  for (const std::string& path : candidates) {
    if (read_elsewhere(path, names)) continue;
    const auto st = file_status(path);
    if (!st || !S_ISREG(st->st_mode)) continue;
    ListedFile f;
    f.path = path;
    f.key = file_key(*st);
    f.encoding = reader::encoding_of(path, true);
    out.push_back(std::move(f));
  }
  // The recorder repairs every other work file when it starts.
  for (size_t i = out.size(); i-- > 0;) {
    if (is_msgpack_work_file(out[i].path)) {
      out[i].live = true;
      break;
    }
  }
  return out;
}

std::vector<ListedFile> FileCatalogue::list() {
  // In start order, by their first records (names are local time: not in
  // start order after a daylight-saving fall-back, and a name can be far
  // off); the file being written last.
  std::vector<ListedFile> kept;
  std::optional<ListedFile> live;
  for (ListedFile& f : candidates()) {
    if (f.live) {
      live = std::move(f);
      continue;
    }
    f.facts = facts_of(f);
    if (!f.facts || f.facts->empty) continue;
    kept.push_back(std::move(f));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const ListedFile& a, const ListedFile& b) { return a.facts->first_t < b.facts->first_t; });
  if (live) kept.push_back(std::move(*live));
  return kept;
}

std::shared_ptr<const FileFacts> FileCatalogue::facts_of(const ListedFile& f) {
  {
    std::lock_guard lock(mu_);
    if (auto it = facts_.find(f.key); it != facts_.end()) return it->second;
  }
  std::shared_ptr<const FileFacts> facts;
  if (const auto known = known_ ? known_(f) : nullptr) {
    auto from_index = std::make_shared<FileFacts>();
    from_index->empty = !known->first_t;
    from_index->first_t = known->first_t.value_or(0);
    if (!from_index->empty) reader::warn_if_misnamed(f.path, from_index->first_t, kTarget);
    if (known->first_header) {
      from_index->keys = known->first_header->keys;
      from_index->ranges.insert(known->first_header->aggregated_keys.begin(),
                                known->first_header->aggregated_keys.end());
    }
    facts = std::move(from_index);
  } else {
    facts = read_facts(f.path);
  }
  if (!facts) return nullptr;
  std::lock_guard lock(mu_);
  if (facts_.size() > 100000) facts_.clear();  // files come and go: forget the old ones now and then
  facts_[f.key] = facts;
  return facts;
}

/// The facts of `path`'s first record, read from the file.
std::shared_ptr<const FileFacts> FileCatalogue::read_facts(const std::string& path) {
  auto opened = reader::RecordReader::open(path, reader::encoding_of(path, true), reader::RecordReader::Mode::kDirect);
  if (!opened.reader) {
    LOG_DEBUG(kTarget, "cannot open {}: {}", debug_quote(path), opened.error);
    return nullptr;
  }
  auto facts = std::make_shared<FileFacts>();
  DecodeResult r = opened.reader->next();
  if (!r.record) {
    LOG_DEBUG(kTarget, "{} holds no record: {}", debug_quote(path), r.error);
    facts->empty = true;
  } else {
    facts->first_t = get_t(*r.record);
    reader::warn_if_misnamed(path, facts->first_t, kTarget);
    if (const auto* h = std::get_if<HeaderRecord>(&*r.record)) {
      facts->keys = h->keys;
      facts->ranges.insert(h->aggregated_keys.begin(), h->aggregated_keys.end());
    }
  }
  return facts;
}

}  // namespace tidemark::trend::serve
