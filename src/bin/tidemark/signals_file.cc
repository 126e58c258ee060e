/*
 * Opens a plain and a compressed work file under one base name and, at the close, gives one of
 * them a final name. The compressed file is preferred; the plain copy is removed only after that
 * rename has succeeded, so a complete copy remains if it fails.
 */
#include "signals_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "fs_sync.h"
#include "logging/log.h"
#include "logging/panic.h"

namespace tidemark {
namespace {

constexpr const char* kTarget = "tidemark";

}  // namespace

SignalsFiles open_and_init_files(const std::string& base) {
  LOG_DEBUG(kTarget, "open_and_init_files {}", base);
  OutputFile work(base + "_");
  auto xz = std::make_unique<XzWriter>(base + ".xz_");
  return SignalsFiles{base, std::move(work), std::move(xz)};
}

void close_files(SignalsFiles files) {
  const std::string& b = files.base;
  LOG_DEBUG(kTarget, "close_files {}", b);
  if (files.sync) files.sync->stop();
  files.work.close();
  files.xz->finish();  // the compressed file's data is on the device now
  LOG_INFO(kTarget, "renaming {}.xz_ to {}.xz", b, b);
  // The result is kept because the last log line reports it after other calls have run.
  const int rename_error = rename_durably(b + ".xz_", b + ".xz");
  if (rename_error == 0) {
    LOG_INFO(kTarget, "removing {}_", b);
    if (::unlink((b + "_").c_str()) != 0) {
      TM_PANIC("failed to remove {}_: {}", b, std::strerror(errno));
    }
    return;
  }
  LOG_ERROR(kTarget, "failed to rename compressed file, trying the non-compressed");
  LOG_INFO(kTarget, "renaming {}_ to {}", b, b);
  // The plain data must be on the device before the rename, or a crash could leave the final name
  // on incomplete contents.
  sync_file(b + "_");
  if (const int err = rename_durably(b + "_", b)) {
    TM_PANIC("failed to rename {}_ to {}: {}", b, b, std::strerror(err));
  }
  LOG_DEBUG(kTarget, "the compressed file stays as {}.xz_: {}", b, std::strerror(rename_error));
}

}  // namespace tidemark
