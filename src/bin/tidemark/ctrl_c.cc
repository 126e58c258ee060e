#include "ctrl_c.h"

#include <semaphore.h>
#include <signal.h>

#include <cerrno>
#include <cstring>

#include "logging/panic.h"
#include "logging/thread.h"

namespace tidemark {
namespace {

sem_t g_wake;

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  sem_post(&g_wake);  // async-signal-safe
  errno = saved;
}

}  // namespace

CtrlCFlag install_ctrl_c_handler() {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  if (sem_init(&g_wake, 0, 0) != 0) TM_PANIC("failed to create semaphore: {}", std::strerror(errno));

  Thread thread("ctrl-c", [flag] {
    for (;;) {
      if (sem_wait(&g_wake) != 0) {
        if (errno == EINTR) continue;
        TM_PANIC("failed to wait on semaphore: {}", std::strerror(errno));
      }
      flag->store(true, std::memory_order_seq_cst);
    }
  });
  thread.detach();

  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigaction(sig, &sa, nullptr) != 0) {
      TM_PANIC("failed to set signal handler: {}", std::strerror(errno));
    }
  }
  return flag;
}

}  // namespace tidemark
