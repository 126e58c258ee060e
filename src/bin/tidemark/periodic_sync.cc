/*
 * Syncs a growing file from a thread of its own and hands a failure to the owner's thread.
 * sync_once() writes error_ first and sets failed_ after it, and check() reads the text only once
 * it sees the flag. halt() serves both stop(), which then reports, and the destructor, which does
 * not.
 */
#include "periodic_sync.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "fileio/durable.h"
#include "fileio/fileio.h"
#include "logging/panic.h"
#include "output_file.h"

namespace tidemark {

PeriodicSync::PeriodicSync(const OutputFile& file, std::chrono::milliseconds period)
    : path_(file.path()), dir_(dir_of(file.path())) {
  // The duplicate refers to the same open file, so syncing it covers what the writer wrote through
  // its own descriptor.
  fd_.reset(::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0));
  if (!fd_) TM_PANIC("failed to duplicate the descriptor of {}: {}", path_, std::strerror(errno));
  thread_ =
      std::make_unique<PeriodicThread>("sync", period, PeriodicThread::First::kWait, [this] { return sync_once(); });
}

PeriodicSync::~PeriodicSync() { halt(); }

void PeriodicSync::check() const {
  if (failed_.load()) TM_PANIC("{}", error_);
}

void PeriodicSync::stop() {
  halt();
  check();
}

void PeriodicSync::halt() {
  // Lets the destructor follow stop() without effect.
  if (!thread_) return;
  const bool ok = thread_->stop();
  thread_.reset();
  // The thread is gone: error_ is this thread's to write now.
  if (!ok && !failed_.load()) {
    error_ = fmt::format("the sync thread of {} failed", path_);
    failed_.store(true);
  }
}

bool PeriodicSync::sync_once() {
  std::string error;
  if (const int err = sync_data(fd_.get())) {
    error = fmt::format("failed to sync {}: {}", path_, std::strerror(err));
  } else if (!dir_synced_) {
    error = try_sync_dir(dir_).value_or("");
    // Set even after a failure: that ends the syncer, so no later round would retry.
    dir_synced_ = true;
  }
  if (error.empty()) return true;
  error_ = std::move(error);
  failed_.store(true);
  return false;
}

}  // namespace tidemark
