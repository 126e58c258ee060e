#pragma once
// Threads that log with a small number (main is 1, others numbered in the
// order they are created) and whose panics end only themselves.

#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace tidemark {

/// Small number of the calling thread, for log lines.
int current_thread_number() noexcept;

/// Name of the calling thread for panic messages: "main", the name given to
/// tidemark::Thread, or "<unnamed>".
std::string current_thread_name();

/// True on the thread that started the process.
bool on_main_thread() noexcept;

/// Owns one running thread. The destructor joins it if nobody did.
class Thread {
 public:
  /// Starts `body` on a new thread; its number is taken now. A thread that
  /// cannot be created is a panic.
  Thread(std::optional<std::string> name, std::function<void()> body);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  /// Waits for the thread. Returns false when it ended through a panic or an
  /// exception, true when its body returned.
  bool join();

  /// Lets the thread run until the process ends.
  void detach();

 private:
  std::thread thread_;
  bool failed_ = false;  // written by the thread, read after join
};

}  // namespace tidemark
