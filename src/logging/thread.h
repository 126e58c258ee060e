#pragma once
// Threads that log with a small number (main is 1, others numbered in the
// order they are created) and whose panics end only themselves. A Thread
// owns its body (which may hold move-only things), tells whether the body
// has ended, and joins in its destructor. Its owner learns of a panic from
// join(); a thread that panicked and is destroyed without that join ends
// the program (status 101), so that no panic goes unheard.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace tidemark {

/// Small number of the calling thread, for log lines.
int current_thread_number() noexcept;

/// Name of the calling thread for panic messages: "main", the name given to
/// tidemark::Thread, or "<unnamed>".
std::string current_thread_name();

/// True on the thread that started the process.
bool on_main_thread() noexcept;

/// The cores the calling thread may run on (its CPU affinity: `taskset`, a
/// service's `CPUAffinity=`), at least 1. The machine's count of cores
/// overstates it wherever the process is confined to some of them.
unsigned usable_cores() noexcept;

/// Makes the calling thread give way to the process's other threads (and
/// to other programs) whenever they want the cores: its nice value raised
/// by `by`, at most to 19. Threads it starts afterwards inherit it. Does
/// nothing where the system refuses.
void lower_thread_priority(int by) noexcept;

/// A callable run once on a thread: it owns what it captures, which may be
/// move-only. An empty one does nothing.
class ThreadBody {
 public:
  ThreadBody() = default;
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, ThreadBody>>>
  ThreadBody(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}  // NOLINT: implicit on purpose

  explicit operator bool() const { return impl_ != nullptr; }
  void operator()() {
    if (impl_) impl_->run();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <typename F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

/// Owns one running thread. The destructor joins it if nobody did.
class Thread {
 public:
  /// Starts `body` on a new thread; its number is taken now. A thread that
  /// cannot be created is a panic. `on_end`, when given, runs on the thread
  /// after done() has become true, however the body ended: it wakes whoever
  /// waits for the thread under a lock of its own (it must not throw).
  Thread(std::optional<std::string> name, ThreadBody body, ThreadBody on_end = {});
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  /// Joins the thread; when it ended through a panic or an exception and
  /// join() never told anyone, logs a "panic" record and ends the process
  /// with status 101.
  ~Thread();

  /// True once the body has returned or ended through a panic or an
  /// exception. Any thread may ask.
  bool done() const noexcept { return state_->done.load(); }

  /// Waits for the thread. Returns false when it ended through a panic or an
  /// exception, true when its body returned.
  bool join();

  /// Lets the thread run until the process ends; its body and `on_end`
  /// must then not refer to the owner.
  void detach();

 private:
  // Shared with the thread, so that a detached one outlives its owner safely.
  struct State {
    std::atomic<bool> done{false};
    bool failed = false;  // written by the thread before done, read after join
    bool told = false;    // join() returned `failed` to the owner
    std::string name;     // for the record of a failure nobody was told of
  };
  static void run(State& state, int number, const std::optional<std::string>& name, ThreadBody& body,
                  ThreadBody& on_end);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;  // last: starts after state_ exists
};

}  // namespace tidemark
