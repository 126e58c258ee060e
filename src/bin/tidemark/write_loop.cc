#include "write_loop.h"

#include <chrono>
#include <thread>

namespace tidemark {

void write_loop(std::vector<qellibsh::LibShItem> items, const std::optional<std::string>& filename,
                const std::string& format, bool disable_aggregation,
                const std::atomic<bool>& ctrl_c, const ControlReceiver& control) {
  (void)items, (void)filename, (void)format, (void)disable_aggregation;
  for (;;) {
    while (auto msg = control.try_recv()) {
      if (msg->first == "quit") return;
    }
    if (ctrl_c.load()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tidemark
