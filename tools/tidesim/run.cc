/*
 * Publishes simulated values at a chosen rate into a shared-memory region with one record for each
 * defined item. run_simulation reads the definitions, opens the region, builds the Simulator on
 * top of it and installs the signal handlers, then stays in publish until a signal or the duration
 * ends the loop. The handlers only set g_stop, which the loop tests before each update, so a
 * signal does not cut an update short.
 */
#include "run.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>

#include "logging/log.h"
#include "logging/panic.h"
#include "qellibsh/definitions.h"
#include "qellibsh/item_raw.h"
#include "qellibsh/shm_linux.h"
#include "settings/settings.h"
#include "simulator.h"

namespace tidesim {
namespace {

constexpr const char* kTarget = "tidesim";

std::atomic<bool> g_stop{false};
// A signal handler may use an atomic only when it is lock-free: a lock could be held by the very
// code it interrupted.
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_stop_signal(int) { g_stop.store(true); }

void install_stop_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a signal also ends the current sleep
  for (const int sig : {SIGINT, SIGTERM}) {
    if (::sigaction(sig, &sa, nullptr) != 0) TM_PANIC("could not install signal handler {}", sig);
  }
}

int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

double wall_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Sleeps until the monotonic instant `ns`; a stop signal ends it early.
void sleep_until(int64_t ns) {
  const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

std::vector<qellibsh::ItemDefinition> read_definitions() {
  const std::string root = tidemark::qelbox_root();
  const std::vector<std::pair<std::string, std::string>> files = {{"IORSH", root + "/iorsh.mem"},
                                                                  {"MEMSH", root + "/memsh.mem"}};
  for (const auto& file : files) {
    struct stat st {};
    // Only a missing file is answered here with the hint; other stat failures are left to
    // read_item_definitions.
    if (::stat(file.second.c_str(), &st) != 0 && errno == ENOENT) {
      TM_PANIC("{} does not exist: run \"tidesim init\" first", file.second);
    }
  }
  auto items = qellibsh::read_item_definitions(files);
  if (items.empty()) {
    TM_PANIC("no items are defined in {} and {}: nothing to publish", files[0].second, files[1].second);
  }
  return items;
}

// Runs the updates at the rate until stopped; returns the number done.
uint64_t publish(Simulator& sim, const RunOptions& options) {
  const double period_ns = 1e9 / options.rate;
  const int64_t started = monotonic_ns();
  // Without a duration the end is never reached, and std::min below picks next.
  const int64_t end = options.duration ? started + static_cast<int64_t>(*options.duration * 1e9) : INT64_MAX;
  int64_t origin = started;  // instant of update 0 of the current schedule
  uint64_t base = 0;         // its update number
  uint64_t k = 0;
  while (!g_stop.load()) {
    sim.update(k++);
    // Each instant is computed from origin instead of adding a rounded period to the last one, so
    // rounding errors do not pile up at rates such as 3 per second.
    int64_t next = origin + static_cast<int64_t>(static_cast<double>(k - base) * period_ns);
    const int64_t now = monotonic_ns();
    if (now >= end) break;
    // A smaller delay is made up by sleeps that return at once. Here k keeps counting and only
    // origin and base move, so update numbers have no gaps, but the simulated time k / rate falls
    // behind the clock.
    if (now - next > 100'000'000) {  // fell behind: go on from here, no burst to catch up
      origin = next = now;
      base = k;
    }
    sleep_until(std::min(next, end));
  }
  return k;
}

}  // namespace

int run_simulation(const RunOptions& options) {
  const auto items = read_definitions();
  const std::string shm = tidemark::shm_name();
  auto region = qellibsh::ShmRegion::open(shm, qellibsh::kRecordSize * items.size(), true);
  const uint64_t seed = options.seed ? *options.seed : std::random_device{}();
  // The simulator writes straight into the region, so region has to outlive it.
  Simulator sim(items, static_cast<qellibsh::LibShItemRaw*>(region->addr()), options.rate, seed, wall_seconds());
  // Installed before the message below, so whoever waits for that line can already stop the run
  // cleanly.
  install_stop_handlers();

  const Summary s = sim.summary();
  const std::string summary = fmt::format(
      "tidesim: publishing {} items ({} analog, {} digital, {} strings, {} other) in shared-memory "
      "region \"/{}\" at {} updates/s, seed {}",
      s.items, s.analog, s.digital, s.strings, s.other, shm, options.rate, seed);
  std::printf("%s\n", summary.c_str());
  std::fflush(stdout);
  LOG_DEBUG(kTarget, "{}", summary);
  LOG_DEBUG(kTarget, "each update writes 1/{} of the items besides the counters and clocks", sim.shares());

  const uint64_t updates = publish(sim, options);
  LOG_INFO(kTarget, "stopped after {} updates", updates);
  return 0;
}

}  // namespace tidesim
