#pragma once
// The fatal-error hook. A failure that the program does not handle ends up
// here: one Error record with target "panic",
//   thread '<name>' panicked at '<reason>': <file>:<line>
// then, on the main thread, the process ends with status 101 (no clean-up:
// files stay as they are for the repair at the next start). On any other
// thread only that thread ends; tidemark::Thread::join() reports it.

#include <fmt/format.h>

#include <functional>
#include <source_location>
#include <string>

namespace tidemark {

[[noreturn]] void panic(std::string_view reason, std::source_location where = std::source_location::current());

/// Runs a program's main body on the main thread: an exception that nobody
/// handled becomes a panic instead of std::terminate's default message.
int run_main(const std::function<int()>& body);

/// Installs the std::terminate handler that routes to panic(); log_init does this.
void install_panic_hook();

/// Thrown by panic() on a thread other than main; only tidemark::Thread catches it.
struct ThreadPanicked {};

}  // namespace tidemark

/// Panics with a formatted reason.
#define TM_PANIC(...) ::tidemark::panic(::fmt::format(__VA_ARGS__))

/// Panics with "assertion failed: <cond>" when `cond` is false.
#define TM_ASSERT(cond)                                         \
  do {                                                          \
    if (!(cond)) ::tidemark::panic("assertion failed: " #cond); \
  } while (0)
