#include "cleanup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "fileio/file_status.h"
#include "fileio/fileio.h"
#include "fileio/list_dir.h"
#include "fileio/unique_fd.h"
#include "finished_file_check.h"
#include "fs_sync.h"
#include "history/file_source.h"
#include "history/history_format.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "record/codec.h"
#include "recovery_file.h"
#include "text/debug_text.h"
#include "text/utf8.h"

namespace tidemark {
namespace {

constexpr const char* kTarget = "tidemark";

[[noreturn]] void refuse_link(const std::string& path) {
  TM_PANIC(
      "refusing to repair {}: it is a symbolic link, and nothing is read or written through "
      "one",
      path);
}

/// Names of the regular files in `dir` that end in ".msgpack_", in ascending
/// byte order. A missing directory has none; a failed read ends the listing
/// as its end would. A symbolic link of such a name is fatal: the repair
/// never reads through one (it could copy any file the recorder may read
/// into the history).
std::vector<std::string> unfinished_names(const std::string& dir) {
  std::vector<std::string> all;
  (void)try_list_dir(dir, all);
  std::vector<std::string> names;
  for (std::string& name : all) {
    if (!is_msgpack_work_file(name)) continue;
    const auto st = link_status(dir + "/" + name);
    if (!st) continue;
    if (S_ISLNK(st->st_mode)) refuse_link(dir + "/" + name);
    if (S_ISREG(st->st_mode)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

/// Copies the records of the unfinished file open at `fd` (`path`), up to
/// the first bytes that cannot be read (a value that fits no record kind is
/// passed over, with a Warn that counts them), into the compressed stream of `out`,
/// logging the bytes read about every `progress_every`. Returns how many.
int64_t copy_records(UniqueFd fd, const std::string& path, RecoveryFile& out,
                     std::chrono::milliseconds progress_every) {
  FileSource source(std::move(fd), "failed to read " + path);
  const auto st = file_status(source.fd());
  if (!st) TM_PANIC("failed to stat {}: {}", path, std::strerror(errno));
  const auto size = static_cast<uint64_t>(st->st_size);
  RecordDecoder decoder(source);
  std::string bytes;
  int64_t count = 0;
  int64_t skipped = 0;
  auto last_progress = std::chrono::steady_clock::now();
  for (;;) {
    if (const auto now = std::chrono::steady_clock::now(); now - last_progress >= progress_every) {
      LOG_INFO(kTarget, "recovering {}: {} of {} bytes read", path, source.bytes_read(), size);
      last_progress = now;
    }
    DecodeResult r = decoder.decode_msgpack();
    if (r.unfit) {
      // Not taken for a record of another kind, and not the end either.
      ++skipped;
      continue;
    }
    if (!r.record) {
      if (skipped > 0) {
        LOG_WARN(kTarget,
                 "recovering {}: passed over {} {} no record of any kind; the records "
                 "around {} were copied",
                 path, skipped, skipped == 1 ? "value that is" : "values that are", skipped == 1 ? "it" : "them");
      }
      LOG_INFO(kTarget, "recovery error: {}", r.error);
      return count;
    }
    LOG_TRACE(kTarget, "REC {}", debug_string(*r.record));
    bytes.clear();
    encode_msgpack(*r.record, bytes);
    out.write(bytes);
    ++count;
  }
}

/// Opens the unfinished file at `path` for reading and takes its lock:
/// nothing open (with a Warn) when another process, a recorder still writing
/// it, holds the lock. Any other failure is fatal.
UniqueFd open_unfinished(const std::string& path) {
  UniqueFd fd = open_file(path, O_RDONLY | O_NOFOLLOW);
  if (!fd && errno == ELOOP) refuse_link(path);  // put there since the listing
  if (!fd) TM_PANIC("failed to open {}: {}", path, std::strerror(errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
  const int err = errno;
  fd.reset();
  if (err != EWOULDBLOCK) TM_PANIC("failed to lock {}: {}", path, std::strerror(err));
  LOG_WARN(kTarget,
           "leaving unfinished file {} alone: another process holds its lock (a recorder "
           "still writing it)",
           path);
  return UniqueFd();
}

/// Removes the leftovers of B once its finished file holds its records: the
/// cut-short compressed copy first (once the unfinished file is gone,
/// nothing would ever remove the copy, and readers would see its records
/// twice), then the unfinished file at `path`.
void remove_leftovers(const std::string& dir, const std::string& path, const std::string& base,
                      const CleanupProbe& after_step) {
  const std::string leftover = xz_work_file_name(base);
  if (path_exists(leftover)) {
    LOG_INFO(kTarget, "removing {}", leftover);
    remove_file(leftover);
    sync_dir(dir);
    after_step("leftover removed");
  }
  remove_file(path);
  after_step("removed");
}

/// Gives the recovered copy (`count` records) the final name, unless the
/// finished file there holds more complete records.
void place_recovered(const std::string& recovery, const std::string& final_name, const FinishedFileCheck& existing,
                     int64_t count) {
  if (existing.records > count) {
    LOG_INFO(kTarget, "keeping {}: it holds {} complete records, more than the {} recovered ({})", final_name,
             existing.records, count, existing.error);
    LOG_INFO(kTarget, "removing {}", finished_file_name(recovery));
    remove_file(finished_file_name(recovery));
    return;
  }
  LOG_DEBUG(kTarget, "renaming {} to {}", recovery, final_name);
  rename_durably(finished_file_name(recovery), final_name);
}

/// Repairs the unfinished file at `path` through the recovery name. A
/// finished file of the same name is never replaced when it is complete, and
/// otherwise only by a copy with at least as many records.
void recover(const std::string& dir, const std::string& path, const std::string& recovery,
             const CleanupProbe& after_step, std::chrono::milliseconds progress_every) {
  UniqueFd fd = open_unfinished(path);
  if (!fd) return;
  LOG_INFO(kTarget, "found unfinished file {}, trying recovery", path);
  const std::string base = path.substr(0, path.size() - kWorkSuffix.size());
  const std::string final_name = finished_file_name(base);

  FinishedFileCheck existing;
  if (path_exists(final_name)) {
    existing = check_finished_file(final_name);
    if (existing.complete) {
      LOG_INFO(kTarget, "{} is complete: keeping it, removing {}", final_name, path);
      remove_leftovers(dir, path, base, after_step);
      return;
    }
  }

  RecoveryFile out(recovery);
  after_step("opened");
  const int64_t count = copy_records(std::move(fd), path, out, progress_every);
  after_step("copied");
  out.finish();  // its data and its name are synced
  after_step("closed");

  place_recovered(recovery, final_name, existing, count);
  after_step("renamed");

  LOG_INFO(kTarget, "recovered {} records, removing {}", count, path);
  remove_leftovers(dir, path, base, after_step);
}

}  // namespace

void cleanup(const std::string& dir) {
  cleanup(dir, [](std::string_view) {});
}

void cleanup(const std::string& dir, const CleanupProbe& after_step, std::chrono::milliseconds progress_every) {
  LOG_INFO(kTarget, "starting cleanup in {}", dir);
  const std::string recovery = dir + "/recovery.tmp";
  for (const std::string& name : unfinished_names(dir)) {
    const std::string path = dir + "/" + name;
    if (!is_valid_utf8(path)) {
      LOG_WARN(kTarget, "leaving unfinished file {} alone: its name is not valid UTF-8", debug_quote(path));
      continue;
    }
    recover(dir, path, recovery, after_step, progress_every);
  }
  LOG_INFO(kTarget, "cleanup finished");
}

}  // namespace tidemark
