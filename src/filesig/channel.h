#pragma once
// An unbounded first-in-first-out channel: any number of senders, one
// receiver that polls without blocking. A send fails once the receiver is
// gone; a receive finds nothing once the queue is empty.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tidemark {

template <typename T>
class Channel {
  struct State {
    std::mutex mu;
    std::deque<T> queue;         // guarded by mu
    bool receiver_alive = true;  // guarded by mu
  };

 public:
  class Sender {
   public:
    /// False when the receiving end is gone; the value is dropped then.
    bool send(T value) const {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
      return true;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) = default;
    Receiver& operator=(Receiver&&) = default;
    ~Receiver() {
      if (state_) {
        std::lock_guard lock(state_->mu);
        state_->receiver_alive = false;
        state_->queue.clear();
      }
    }
    /// The oldest waiting value, or nothing; never blocks.
    std::optional<T> poll() const {
      std::lock_guard lock(state_->mu);
      if (state_->queue.empty()) return std::nullopt;
      T value = std::move(state_->queue.front());
      state_->queue.pop_front();
      return value;
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  /// A connected pair of ends.
  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

/// A control message: (name of the control file, its contents).
using ControlMessage = std::pair<std::string, std::string>;
using ControlSender = Channel<ControlMessage>::Sender;
using ControlReceiver = Channel<ControlMessage>::Receiver;

}  // namespace tidemark
