#include "periodic_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "fs_sync.h"
#include "logging/panic.h"
#include "output_file.h"

namespace tidemark {

PeriodicSync::PeriodicSync(const OutputFile& file, std::chrono::milliseconds period)
    : path_(file.path()), dir_(dir_of(file.path())), period_(period) {
  fd_ = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd_ < 0) TM_PANIC("failed to duplicate the descriptor of {}: {}", path_, std::strerror(errno));
  thread_ = std::make_unique<Thread>("sync", [this] { run(); });
}

PeriodicSync::~PeriodicSync() {
  halt();
  ::close(fd_);
}

void PeriodicSync::check() const {
  if (failed_.load()) TM_PANIC("{}", error_);
}

void PeriodicSync::stop() {
  halt();
  check();
}

void PeriodicSync::halt() {
  if (!thread_) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_->join();
  thread_.reset();
}

void PeriodicSync::run() {
  bool dir_synced = false;
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, period_, [this] { return stopping_; })) {
    lock.unlock();
    std::string error;
    if (::fdatasync(fd_) != 0) {
      error = fmt::format("failed to sync {}: {}", path_, std::strerror(errno));
    } else if (!dir_synced) {
      error = try_sync_dir(dir_);
      dir_synced = true;
    }
    if (!error.empty()) {
      error_ = std::move(error);
      failed_.store(true);
      return;
    }
    lock.lock();
  }
}

}  // namespace tidemark
