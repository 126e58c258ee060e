/*
 * Runs close_files on a worker thread; every join goes through wait(), which turns a failure into
 * a panic.
 */
#include "background_close.h"

#include <utility>

#include "logging/panic.h"

namespace tidemark {

BackgroundClose::~BackgroundClose() { wait(); }

void BackgroundClose::start(SignalsFiles files) {
  wait();
  thread_ = std::make_unique<Thread>("close", [files = std::move(files)]() mutable { close_files(std::move(files)); });
}

void BackgroundClose::check() {
  if (thread_ && thread_->done()) wait();
}

void BackgroundClose::wait() {
  if (!thread_) return;
  const bool ok = thread_->join();
  // Cleared before the panic, so a later wait() cannot join the same thread twice.
  thread_.reset();
  if (!ok) TM_PANIC("closing a signals file failed");
}

}  // namespace tidemark
