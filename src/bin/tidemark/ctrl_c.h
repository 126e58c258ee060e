#pragma once
// Stop requests: SIGINT, SIGTERM and SIGHUP set the Ctrl-C flag. The signal
// handler only posts a semaphore; the thread "ctrl-c" waits on it and sets
// the flag. The flag is never reset.

#include <atomic>
#include <memory>

namespace tidemark {

using CtrlCFlag = std::shared_ptr<std::atomic<bool>>;

/// Creates the flag (false), starts the "ctrl-c" thread and installs the
/// handlers. Failure is a panic. Call once.
CtrlCFlag install_ctrl_c_handler();

}  // namespace tidemark
