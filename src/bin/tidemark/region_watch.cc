/*
 * Looks the region's name up once per period and compares it with the identity of the mapping; the
 * first mismatch logs one Error, raises the flag and ends the checks, so the flag never falls
 * back.
 */
#include "region_watch.h"

#include "logging/log.h"
#include "logging/panic.h"

namespace tidemark {
namespace {

constexpr const char* kTarget = "tidemark";

}  // namespace

// The callback owns its copies of the name and the identity, since it runs after the constructor
// has returned.
RegionWatch::RegionWatch(std::string name, qellibsh::ShmIdentity mapped, std::chrono::milliseconds period)
    : thread_("region-watch", period, PeriodicThread::First::kWait,
              [this, name = std::move(name), mapped] { return check(name, mapped); }) {}

RegionWatch::~RegionWatch() {
  if (!thread_.stop()) panic("region watch thread failed");
}

bool RegionWatch::check(const std::string& name, qellibsh::ShmIdentity mapped) {
  const qellibsh::ShmNameState state = qellibsh::check_shm_name(name, mapped);
  if (state == qellibsh::ShmNameState::kSame) return true;
  LOG_ERROR(kTarget,
            "shared-memory region \"/{}\" {}: the values mapped here are no longer "
            "published; closing the current file and ending so that a restart maps the {}",
            name, state == qellibsh::ShmNameState::kRemoved ? "was removed" : "was replaced by a new one",
            state == qellibsh::ShmNameState::kRemoved ? "region once it is back" : "new region");
  // Set after the log call, so a loop that reacts to the flag finds the reason already logged.
  changed_.store(true);
  return false;
}

}  // namespace tidemark
