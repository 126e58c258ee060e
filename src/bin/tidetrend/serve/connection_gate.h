#pragma once
// Where the trend server's connections wait for their requests, so that no
// worker waits for a client: one thread (the one that calls run()) accepts
// connections and reads from all waiting ones at once (epoll), and hands a
// connection to `ready` only when a request's head has arrived in full.
//
//   - A request must arrive in full within `request_time` of the connection
//     (or, on a kept-alive connection, of its first byte); a connection idle
//     between requests for `idle_time` is closed. A late one is closed
//     without an answer, whatever it sends meanwhile.
//   - A head larger than `head_bytes` or with more than `head_lines` header
//     lines gets 431 and the connection is closed: nothing more is read.
//   - At most `max_connections` are open at once (waiting here, queued for a
//     worker or being answered); one accepted beyond is closed at once.
//
// stop() (any thread) ends run() within about 100 ms; every connection
// still waiting is closed then. give_back() (any thread) returns a
// connection after its answer, to wait for its next request.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "fileio/unique_fd.h"
#include "serve/connection.h"

namespace tidemark::trend::serve {

struct GateLimits {
  size_t max_connections = 512;
  size_t head_bytes = 32 * 1024;
  size_t head_lines = 100;
  std::chrono::milliseconds request_time{5000};
  std::chrono::milliseconds idle_time{3000};
  std::chrono::milliseconds write_time{30000};
};

class ConnectionGate {
 public:
  using Ready = std::function<void(std::unique_ptr<Connection>)>;

  ConnectionGate(UniqueFd listening, GateLimits limits, Ready ready);
  ~ConnectionGate();
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  /// Accepts and reads until stop(). Call once.
  void run();
  void stop();
  void give_back(std::unique_ptr<Connection> c);

  /// True once stop() was called: connections and workers end their waits.
  const std::atomic<bool>& stopping() const { return stopping_; }
  const GateLimits& limits() const { return limits_; }
  size_t open() const { return open_.load(); }

 private:
  void accept_all();
  void take(std::unique_ptr<Connection> c);
  void read_from(int fd);
  void check(int fd);
  void refuse_too_large(int fd);
  void close_late();
  void wake();

  UniqueFd listening_;
  const GateLimits limits_;
  const Ready ready_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> open_{0};
  UniqueFd epoll_;
  UniqueFd wake_;                                       // an eventfd: give_back or stop
  std::map<int, std::unique_ptr<Connection>> waiting_;  // by socket; the run() thread only
  std::map<int, std::unique_ptr<Connection>> closing_;  // refused: read and dropped until their deadline

  std::mutex returned_mu_;
  std::vector<std::unique_ptr<Connection>> returned_;  // guarded by returned_mu_
};

}  // namespace tidemark::trend::serve
