#pragma once
// The recorder as a systemd service (Type=notify, WatchdogSec=). Watches the
// sampling loop and tells the service manager, through sd_notify:
//   READY=1     when the first file is open (the start-up repair is done);
//   WATCHDOG=1  from the sampling loop, at a quarter of the watchdog period,
//               only while passes complete: a loop that stands still longer
//               than the period gets the recorder restarted;
//   STOPPING=1  when the loop begins to close its last file;
//   STATUS=...  with each of these: the current file, its bytes, records and
//               passes per second (see Heartbeat).
// It also logs the heartbeat line. Without $NOTIFY_SOCKET nothing is sent;
// without $WATCHDOG_USEC (for this process) no keep-alive is sent.
//
// Test seam: while the file that $TIDEMARK_TEST_HOLD_LOOP names exists, the
// sampling loop waits at the end of each pass, as a loop stuck on a disk
// would (so no keep-alive goes out).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "heartbeat.h"
#include "loop_observer.h"

namespace tidemark {

class ServiceNotify final : public LoopObserver {
 public:
  /// Reads $NOTIFY_SOCKET, $WATCHDOG_USEC and the test seam's variable.
  ServiceNotify();

  /// Sends STATUS=`text` (for example while the start-up repair runs).
  void status(std::string_view text);

  void file_opened(const std::string& base, LoopClock::Instant now) override;
  void pass_done(LoopClock::Instant now, size_t records, uint64_t file_bytes) override;
  void closing() override;

 private:
  void notify(const std::string& state);
  void hold_while_asked();

  bool active_;  // $NOTIFY_SOCKET is set
  std::optional<std::chrono::microseconds> keep_alive_every_;
  std::string hold_file_;
  Heartbeat heartbeat_;
  bool ready_sent_ = false;
  LoopClock::Instant last_sent_{};
};

}  // namespace tidemark
