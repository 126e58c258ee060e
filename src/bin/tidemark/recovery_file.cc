#include "recovery_file.h"

#include <sys/stat.h>

#include <utility>

#include "fileio/file_status.h"
#include "fs_sync.h"
#include "history/history_format.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "output_file.h"

namespace tidemark {
namespace {

constexpr const char* kTarget = "tidemark";

/// Removes what an earlier repair left at `path`, one of the repair's own
/// names: never emptied in place, since a hard link there would make that
/// another file's bytes. A symbolic link there is fatal (OutputFile's error).
void clear_own_name(const std::string& path) {
  const auto st = link_status(path);
  if (!st || S_ISLNK(st->st_mode)) return;  // the link: refused on create
  remove_file(path);
}

/// Creates the work file of `base` anew, before the compressed stream, and
/// returns the stream's name, its old entry removed. (The Debug lines of a
/// repair keep the words they have always had: logs are compared across
/// versions.)
std::string create_work_file(const std::string& base) {
  LOG_DEBUG(kTarget, "open_and_init_files {}", base);
  clear_own_name(work_file_name(base));
  clear_own_name(xz_work_file_name(base));
  OutputFile(work_file_name(base), OpenMode::kNew).close();
  return xz_work_file_name(base);
}

}  // namespace

RecoveryFile::RecoveryFile(std::string base)
    : base_(std::move(base)), xz_(create_work_file(base_), XzWriter::kDefaultLimit, OpenMode::kNew) {
  xz_.set_warn_on_wait(false);  // reading is always ahead of compressing
}

void RecoveryFile::finish() {
  const std::string& b = base_;
  LOG_DEBUG(kTarget, "close_files {}", b);
  xz_.finish();  // the compressed file's data is on the device now
  if (const auto failed = try_publish(xz_work_file_name(b), finished_file_name(b), work_file_name(b))) {
    LOG_DEBUG(kTarget, "the compressed file stays as {}: {}", xz_work_file_name(b), failed->reason);
    TM_PANIC("failed to make {}: the compressed stream stays in {}", finished_file_name(b), xz_work_file_name(b));
  }
}

}  // namespace tidemark
