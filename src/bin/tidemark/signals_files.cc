/*
 * Opens the plain and compressed work files of one base name and publishes one of them at the
 * close. The lock on the plain file spans both functions, so it is closed last on either path. The
 * compressed file is tried first, and the plain one takes the base name if that fails.
 */
#include "signals_files.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "fs_sync.h"
#include "history/history_format.h"
#include "logging/log.h"
#include "logging/panic.h"

namespace tidemark {
namespace {

constexpr const char* kTarget = "tidemark";

}  // namespace

SignalsFiles open_and_init_files(const std::string& base, OpenMode xz_mode) {
  LOG_DEBUG(kTarget, "open_and_init_files {}", base);
  OutputFile work(work_file_name(base), OpenMode::kNew);
  // LOCK_NB makes a lock held elsewhere an immediate failure instead of a wait that would stall
  // the recorder.
  if (::flock(work.fd(), LOCK_EX | LOCK_NB) != 0) {
    TM_PANIC("failed to lock {}: {}", work.path(), std::strerror(errno));
  }
  auto xz = std::make_unique<XzWriter>(xz_work_file_name(base), XzWriter::kDefaultLimit, xz_mode);
  return SignalsFiles{base, std::move(work), std::move(xz)};
}

void close_files(SignalsFiles files) {
  const std::string& b = files.base;
  LOG_DEBUG(kTarget, "close_files {}", b);
  if (files.sync) files.sync->stop();
  // The work file stays open, and locked, until it is gone or renamed.
  files.xz->finish();  // the compressed file's data is on the device now
  // An empty result means success; otherwise it holds the reason, logged at the end.
  const auto failed = try_publish(xz_work_file_name(b), finished_file_name(b), work_file_name(b));
  if (!failed) {
    files.work.close();
    return;
  }
  LOG_ERROR(kTarget, "failed to rename compressed file, trying the non-compressed");
  LOG_INFO(kTarget, "renaming {} to {}", work_file_name(b), b);
  // Synced before the rename, so the final name never leads to data still missing from the device.
  files.work.sync();
  rename_durably(work_file_name(b), b);
  files.work.close();
  LOG_DEBUG(kTarget, "the compressed file stays as {}: {}", xz_work_file_name(b), failed->reason);
}

}  // namespace tidemark
