/*
 * Turns an unhandled failure into one record and exit status 101. Exceptions leaving run_main()'s
 * body go to panic(), which logs, then exits on the main thread or throws ThreadPanicked
 * elsewhere. The terminate handler logs the same way but exits from whichever thread it runs on.
 */
#include "panic.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "log.h"
#include "panic_record.h"
#include "thread.h"

namespace tidemark {

void log_panic_record(std::string_view reason, const char* file, int line) noexcept {
  try {
    // Formatting may throw, so it stays inside the try: an exception leaving this noexcept
    // function would call std::terminate.
    const std::string text =
        fmt::format("thread '{}' panicked at '{}': {}:{}", current_thread_name(), reason, file, line);
    if (log::enabled(log::Level::Error)) {
      log::emit(log::Level::Error, "panic", file, line, text);
    } else {
      std::fprintf(stderr, "%s\n", text.c_str());
      std::fflush(stderr);
    }
  } catch (...) {
    std::fputs("panic while reporting a panic\n", stderr);
  }
}

void panic(std::string_view reason, std::source_location where) {
  log_panic_record(reason, where.file_name(), static_cast<int>(where.line()));
  if (on_main_thread()) std::_Exit(101);
  throw ThreadPanicked{};
}

namespace {

[[noreturn]] void on_terminate() noexcept {
  std::string reason = "terminate called without an active exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      reason = std::string("unhandled exception: ") + x.what();
    } catch (...) {
      reason = "unhandled exception of unknown type";
    }
  }
  // Not panic(), whose throw off the main thread could not leave this noexcept handler.
  log_panic_record(reason, "<unknown>", 0);
  std::_Exit(101);
}

}  // namespace

void install_panic_hook() { std::set_terminate(on_terminate); }

int run_main(const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    // The record names this line, not the throw site: the default `where` is taken at the call.
    panic(std::string("unhandled exception: ") + e.what());
  } catch (...) {
    panic("unhandled exception of unknown type");
  }
}

}  // namespace tidemark
