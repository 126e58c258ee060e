#include "thread.h"

#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "panic.h"
#include "panic_record.h"

namespace tidemark {
namespace {

// Static initialisation runs on the thread that starts the process.
const std::thread::id g_main_id = std::this_thread::get_id();
std::atomic<int> g_next_number{2};
thread_local int t_number = 0;
thread_local const std::string* t_name = nullptr;

}  // namespace

bool on_main_thread() noexcept { return std::this_thread::get_id() == g_main_id; }

unsigned usable_cores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

void lower_thread_priority(int by) noexcept {
  const auto self = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (errno == 0) ::setpriority(PRIO_PROCESS, self, std::min(19, now + by));
}

int current_thread_number() noexcept {
  if (t_number == 0) t_number = on_main_thread() ? 1 : g_next_number.fetch_add(1);
  return t_number;
}

std::string current_thread_name() {
  if (on_main_thread()) return "main";
  return t_name != nullptr ? *t_name : std::string("<unnamed>");
}

Thread::Thread(std::optional<std::string> name, ThreadBody body, ThreadBody on_end) {
  const int number = g_next_number.fetch_add(1);
  state_->name = name.value_or("<unnamed>");
  try {
    thread_ = std::thread([state = state_, number, name = std::move(name), body = std::move(body),
                           on_end = std::move(on_end)]() mutable { run(*state, number, name, body, on_end); });
  } catch (const std::system_error& e) {
    TM_PANIC("failed to spawn thread: {}", e.what());
  }
}

void Thread::run(State& state, int number, const std::optional<std::string>& name, ThreadBody& body,
                 ThreadBody& on_end) {
  t_number = number;
  t_name = name ? &*name : nullptr;
  try {
    body();
  } catch (const ThreadPanicked&) {
    state.failed = true;
  } catch (const std::exception& e) {
    log_panic_record(e.what(), __FILE__, __LINE__);
    state.failed = true;
  } catch (...) {
    log_panic_record("unknown exception", __FILE__, __LINE__);
    state.failed = true;
  }
  body = {};  // what the body owns goes before anyone learns that it ended
  state.done.store(true);
  on_end();
  t_name = nullptr;
}

Thread::~Thread() {
  if (!thread_.joinable()) return;  // joined, or detached
  thread_.join();
  if (state_->failed && !state_->told) {
    // Its own record was logged when it ended; this one says that the
    // owner never learned of it, which makes it fatal here.
    log_panic_record(fmt::format("thread '{}' panicked and nobody joined it", state_->name), __FILE__, __LINE__);
    std::_Exit(101);
  }
}

bool Thread::join() {
  if (thread_.joinable()) thread_.join();
  state_->told = true;
  return !state_->failed;
}

void Thread::detach() { thread_.detach(); }

}  // namespace tidemark
