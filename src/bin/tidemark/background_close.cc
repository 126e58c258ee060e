#include "background_close.h"

#include <utility>

#include "logging/panic.h"

namespace tidemark {

BackgroundClose::~BackgroundClose() {
  if (thread_) thread_->join();
}

void BackgroundClose::start(SignalsFiles files) {
  wait();
  done_ = std::make_shared<std::atomic<bool>>(false);
  auto holder = std::make_shared<SignalsFiles>(std::move(files));
  thread_ = std::make_unique<Thread>("close", [holder, done = done_] {
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag.store(true); }
    } mark{*done};
    close_files(std::move(*holder));
  });
}

void BackgroundClose::check() {
  if (thread_ && done_->load()) wait();
}

void BackgroundClose::wait() {
  if (!thread_) return;
  const bool ok = thread_->join();
  thread_.reset();
  if (!ok) TM_PANIC("closing a signals file failed");
}

}  // namespace tidemark
