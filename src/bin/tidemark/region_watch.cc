#include "region_watch.h"

#include "logging/log.h"

namespace tidemark {
namespace {

constexpr const char* kTarget = "tidemark";

}  // namespace

RegionWatch::RegionWatch(std::string name, qellibsh::ShmIdentity mapped,
                         std::shared_ptr<std::atomic<bool>> stop,
                         std::chrono::milliseconds period)
    : stop_(std::move(stop)) {
  thread_ = std::make_unique<Thread>("region-watch", [this, name = std::move(name), mapped, period] {
    run(name, mapped, period);
  });
}

RegionWatch::~RegionWatch() {
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  cv_.notify_all();
  thread_->join();
}

void RegionWatch::run(const std::string& name, qellibsh::ShmIdentity mapped,
                      std::chrono::milliseconds period) {
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, period, [&] { return !running_; })) {
    const qellibsh::ShmNameState state = qellibsh::check_shm_name(name, mapped);
    if (state == qellibsh::ShmNameState::kSame) continue;
    LOG_ERROR(kTarget, "shared-memory region \"/{}\" {}: the values mapped here are no longer "
              "published; closing the current file and ending so that a restart maps the {}",
              name,
              state == qellibsh::ShmNameState::kRemoved ? "was removed"
                                                        : "was replaced by a new one",
              state == qellibsh::ShmNameState::kRemoved ? "region once it is back"
                                                        : "new region");
    changed_.store(true);
    stop_->store(true);
    return;
  }
}

}  // namespace tidemark
