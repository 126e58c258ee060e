#include "cleanup.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "file_source.h"
#include "fs_sync.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "record/codec.h"
#include "signals_file.h"
#include "text/debug_text.h"
#include "text/utf8.h"

namespace tidemark {
namespace {

constexpr const char* kTarget = "tidemark";
constexpr std::string_view kUnfinishedSuffix = ".msgpack_";

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

/// Names of the regular files in `dir` that end in ".msgpack_", in ascending
/// byte order. A missing directory has none; entries that cannot be read are
/// left out.
std::vector<std::string> unfinished_names(const std::string& dir) {
  std::vector<std::string> names;
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return names;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (!name.ends_with(kUnfinishedSuffix)) continue;
    const bool regular = e->d_type == DT_REG ||
                         ((e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) &&
                          is_regular_file(dir + "/" + std::string(name)));
    if (regular) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

/// Copies the records of the unfinished file at `path`, up to the first one
/// that cannot be read, into the compressed stream of `out`, logging the
/// bytes read about every `progress_every`. Returns how many.
int64_t copy_records(const std::string& path, SignalsFiles& out,
                     std::chrono::milliseconds progress_every) {
  FileSource source(path);
  RecordDecoder decoder(source);
  std::string bytes;
  int64_t count = 0;
  auto last_progress = std::chrono::steady_clock::now();
  for (;;) {
    if (const auto now = std::chrono::steady_clock::now(); now - last_progress >= progress_every) {
      LOG_INFO(kTarget, "recovering {}: {} of {} bytes read", path, source.bytes_read(),
               source.size());
      last_progress = now;
    }
    DecodeResult r = decoder.decode_msgpack();
    if (!r.record) {
      LOG_INFO(kTarget, "recovery error: {}", r.error);
      return count;
    }
    LOG_TRACE(kTarget, "REC {}", debug_string(*r.record));
    bytes.clear();
    encode_msgpack(*r.record, bytes);
    out.xz->write(bytes);
    ++count;
  }
}

/// Panics unless closing the writer pair of `recovery` left the complete
/// compressed file `recovery` + ".xz". When its rename failed, close_files
/// kept the compressed stream as ".xz_", and whatever lies at ".xz" (an old
/// file or a directory) must not take the place of the final file.
void check_recovery_file(const std::string& recovery) {
  if (exists(recovery + ".xz_") || !is_regular_file(recovery + ".xz")) {
    TM_PANIC("failed to make {}.xz: the compressed stream stays in {}.xz_", recovery, recovery);
  }
}

void rename_or_panic(const std::string& from, const std::string& to) {
  if (const int err = rename_durably(from, to)) {
    TM_PANIC("failed to rename {} to {}: {}", from, to, std::strerror(err));
  }
}

void remove_or_panic(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    TM_PANIC("failed to remove {}: {}", path, std::strerror(errno));
  }
}

/// Repairs the unfinished file at `path` through the recovery name.
void recover(const std::string& dir, const std::string& path, const std::string& recovery,
             const CleanupProbe& after_step, std::chrono::milliseconds progress_every) {
  LOG_INFO(kTarget, "found unfinished file {}, trying recovery", path);
  const std::string base = path.substr(0, path.size() - kUnfinishedSuffix.size());
  const std::string final_name = base + ".msgpack.xz";
  const std::string leftover = base + ".msgpack.xz_";

  SignalsFiles out = open_and_init_files(recovery);
  out.xz->set_warn_on_wait(false);  // reading is always ahead of compressing
  after_step("opened");
  const int64_t count = copy_records(path, out, progress_every);
  after_step("copied");
  close_files(std::move(out));
  after_step("closed");
  check_recovery_file(recovery);  // close_files synced its data and its name

  LOG_DEBUG(kTarget, "renaming {} to {}", recovery, final_name);
  rename_or_panic(recovery + ".xz", final_name);
  after_step("renamed");

  // The cut-short compressed copy goes before the unfinished file: once that
  // is gone, nothing would ever remove the copy, and readers would see its
  // records twice.
  LOG_INFO(kTarget, "recovered {} records, removing {}", count, path);
  if (exists(leftover)) {
    LOG_INFO(kTarget, "removing {}", leftover);
    remove_or_panic(leftover);
    sync_dir(dir);
    after_step("leftover removed");
  }
  remove_or_panic(path);
  after_step("removed");
}

}  // namespace

void cleanup(const std::string& dir) {
  cleanup(dir, [](std::string_view) {});
}

void cleanup(const std::string& dir, const CleanupProbe& after_step,
             std::chrono::milliseconds progress_every) {
  LOG_INFO(kTarget, "starting cleanup in {}", dir);
  const std::string recovery = dir + "/recovery.tmp";
  for (const std::string& name : unfinished_names(dir)) {
    const std::string path = dir + "/" + name;
    if (!is_valid_utf8(path)) {
      LOG_WARN(kTarget, "leaving unfinished file {} alone: its name is not valid UTF-8",
               debug_quote(path));
      continue;
    }
    recover(dir, path, recovery, after_step, progress_every);
  }
  LOG_INFO(kTarget, "cleanup finished");
}

}  // namespace tidemark
