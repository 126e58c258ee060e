#pragma once
// Stop requests: SIGINT, SIGTERM and SIGHUP set the Ctrl-C flag. SIGUSR1,
// SIGUSR2 and SIGALRM, whose default action would end the recorder without
// closing its file, are ignored: each one that arrives is logged at Info
// (signals of one kind that arrive together give one line). The signal
// handlers only note the signal and post a semaphore; the thread "ctrl-c"
// waits on it, logs and sets the flag. The flag is never reset.

#include <atomic>
#include <memory>

namespace tidemark {

using CtrlCFlag = std::shared_ptr<std::atomic<bool>>;

/// Creates the flag (false), starts the "ctrl-c" thread and installs the
/// handlers. Failure is a panic. Call once.
CtrlCFlag install_ctrl_c_handler();

/// Ignores the signals that install_ctrl_c_handler() later logs, so that
/// none of them can end the process before it runs. Call first thing.
void ignore_stray_signals();

}  // namespace tidemark
