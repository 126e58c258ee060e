/*
 * Turns signals into a flag that other code can poll. The handlers only set lock-free atomics and
 * post g_wake; a detached thread waits on it, logs, and copies g_stop into the shared flag.
 */
#include "ctrl_c.h"

#include <semaphore.h>
#include <signal.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "logging/log.h"
#include "logging/panic.h"
#include "logging/thread.h"

namespace tidemark {
namespace {

sem_t g_wake;
std::atomic<bool> g_stop{false};

struct Ignored {
  int sig;
  const char* name;
};
constexpr std::array<Ignored, 3> kIgnored = {{{SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"}}};
std::array<std::atomic<bool>, kIgnored.size()> g_ignored_pending{};
static_assert(std::atomic<bool>::is_always_lock_free, "used in a signal handler");

extern "C" void on_stop_signal(int) {
  // sem_post may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  g_stop.store(true);
  sem_post(&g_wake);  // async-signal-safe
  errno = saved;
}

extern "C" void on_ignored_signal(int sig) {
  const int saved = errno;
  for (size_t i = 0; i < kIgnored.size(); ++i) {
    if (kIgnored[i].sig == sig) g_ignored_pending[i].store(true);
  }
  sem_post(&g_wake);
  errno = saved;
}

void install(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(sig, &sa, nullptr) != 0) {
    TM_PANIC("failed to set signal handler: {}", std::strerror(errno));
  }
}

}  // namespace

void ignore_stray_signals() {
  for (const Ignored& s : kIgnored) ::signal(s.sig, SIG_IGN);
}

CtrlCFlag install_ctrl_c_handler() {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  if (sem_init(&g_wake, 0, 0) != 0) TM_PANIC("failed to create semaphore: {}", std::strerror(errno));

  // The lambda holds its own reference to the flag, so the detached thread can store to it even
  // after the caller drops its copy.
  Thread thread("ctrl-c", [flag] {
    for (;;) {
      if (sem_wait(&g_wake) != 0) {
        if (errno == EINTR) continue;
        TM_PANIC("failed to wait on semaphore: {}", std::strerror(errno));
      }
      for (size_t i = 0; i < kIgnored.size(); ++i) {
        // Clearing before logging means a signal that lands during the log call sets the entry
        // again, and its own post brings another pass.
        if (g_ignored_pending[i].exchange(false)) {
          LOG_INFO("tidemark", "ignoring {}: only SIGINT, SIGTERM and SIGHUP stop the recorder", kIgnored[i].name);
        }
      }
      if (g_stop.load()) flag->store(true, std::memory_order_seq_cst);
    }
  });
  thread.detach();

  // Installed last: a handler may run at once and needs an initialised semaphore.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) install(sig, on_stop_signal);
  for (const Ignored& s : kIgnored) install(s.sig, on_ignored_signal);
  return flag;
}

}  // namespace tidemark
