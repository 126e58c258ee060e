/*
 * Turns the events of the sampling loop into sd_notify messages, with the status text taken from
 * the heartbeat. The first opened file announces readiness, finished passes send status and
 * keep-alive at a limited rate, and closing announces the stop. The time of the last message is
 * shared by the first two, so the interval counts from readiness on.
 */
#include "service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "fileio/fileio.h"
#include "logging/log.h"

namespace tidemark {
namespace {

constexpr const char* kTarget = "tidemark";
constexpr const char* kHoldEnvVar = "TIDEMARK_TEST_HOLD_LOOP";

}  // namespace

ServiceNotify::ServiceNotify() : active_(std::getenv("NOTIFY_SOCKET") != nullptr) {
  uint64_t usec = 0;
  if (active_ && sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    // With a watchdog period of 20,000,000 microseconds this gives 5,000,000, logged as 5000 ms.
    keep_alive_every_ = std::chrono::microseconds(usec / 4);
    LOG_DEBUG(kTarget, "watchdog: keep-alive every {} ms", usec / 4000);
  }
  if (const char* hold = std::getenv(kHoldEnvVar)) hold_file_ = hold;
}

void ServiceNotify::status(std::string_view text) { notify("STATUS=" + std::string(text)); }

void ServiceNotify::file_opened(const std::string& base, LoopClock::Instant now) {
  heartbeat_.file_opened(base, now);
  // Later files only update the heartbeat; their names go out with the next status.
  if (ready_sent_) return;
  ready_sent_ = true;
  last_sent_ = now;
  notify("READY=1\nSTATUS=" + heartbeat_.status(now));
}

void ServiceNotify::pass_done(LoopClock::Instant now, size_t records, uint64_t file_bytes) {
  // Comes first, so a held pass reaches neither the heartbeat nor the keep-alive.
  hold_while_asked();
  heartbeat_.pass_done(now, records, file_bytes);
  // Without a watchdog the status still goes out, at most once in 5 seconds.
  if (!active_ || now - last_sent_ < keep_alive_every_.value_or(std::chrono::seconds(5))) return;
  last_sent_ = now;
  notify((keep_alive_every_ ? "WATCHDOG=1\nSTATUS=" : "STATUS=") + heartbeat_.status(now));
}

// The keep-alive sent here gives the close of the last file (the end of its
// xz stream) a whole watchdog period.
void ServiceNotify::closing() {
  notify(std::string("STOPPING=1\n") + (keep_alive_every_ ? "WATCHDOG=1\n" : "") + "STATUS=closing the last file");
}

void ServiceNotify::notify(const std::string& state) {
  if (!active_) return;
  // The first argument 0 leaves NOTIFY_SOCKET in the environment for later calls. A failure is a
  // negative errno value and does not stop the recorder.
  if (const int r = sd_notify(0, state.c_str()); r < 0) {
    LOG_DEBUG(kTarget, "sd_notify failed: {}", std::strerror(-r));
  }
}

void ServiceNotify::hold_while_asked() {
  if (hold_file_.empty()) return;
  while (path_exists(hold_file_)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace tidemark
