/*
 * Runs one epoll loop that owns the connections while they wait for a request. A socket goes from
 * accept_all() through take() into waiting_; read_from() fills its buffer and check() either
 * passes ownership to ready_ or sends it through refuse_too_large() into closing_. give_back()
 * only queues a connection under the mutex and wakes the loop, which then takes it in again. The
 * two maps are thus touched by the run() thread alone and need no lock. Each round ends with
 * close_late(), which enforces the deadlines.
 */
#include "serve/connection_gate.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logging/log.h"
#include "logging/panic.h"
#include "serve/api.h"

namespace tidemark::trend::serve {
namespace {

constexpr const char* kTarget = "tidetrend";
// Shares epoll's data.fd with real sockets, which are never negative.
constexpr int kWakeKey = -1;
constexpr auto kDrainTime = std::chrono::seconds(1);

std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

}  // namespace

// `listening` has to be non-blocking: accept_all() accepts until the socket has no more, and would
// otherwise hang there.
ConnectionGate::ConnectionGate(UniqueFd listening, GateLimits limits, Ready ready)
    : listening_(std::move(listening)),
      limits_(limits),
      ready_(std::move(ready)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!epoll_ || !wake_) TM_PANIC("cannot set up the HTTP connections: {}", std::strerror(errno));
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.fd = kWakeKey;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &e);
  e.data.fd = listening_.get();
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listening_.get(), &e);
}

ConnectionGate::~ConnectionGate() = default;

void ConnectionGate::wake() {
  const uint64_t one = 1;
  // The result can be ignored: a counter too full to add to is already readable, so the loop wakes
  // anyway.
  [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void ConnectionGate::stop() {
  // The flag is set before the wake; the other way round, the loop could wake, see no stop and go
  // back to sleep.
  stopping_.store(true);
  wake();
}

void ConnectionGate::give_back(std::unique_ptr<Connection> c) {
  {
    std::lock_guard lock(returned_mu_);
    returned_.push_back(std::move(c));
  }
  wake();
}

void ConnectionGate::run() {
  epoll_event events[64];
  while (!stopping_.load()) {
    // The timeout lets close_late() run when no socket stirs. On EINTR n is -1, so the event loop
    // below is skipped.
    const int n = ::epoll_wait(epoll_.get(), events, 64, 100);
    if (n < 0 && errno != EINTR) TM_PANIC("waiting for HTTP connections failed: {}", std::strerror(errno));
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == kWakeKey) {
        uint64_t count = 0;
        // Reading resets the counter to 0; left alone, it would make each later epoll_wait()
        // return at once. Several wakes merge into one, which is enough because the whole queue is
        // taken below.
        [[maybe_unused]] const ssize_t r = ::read(wake_.get(), &count, sizeof count);
      } else if (fd == listening_.get()) {
        accept_all();
      } else {
        read_from(fd);
      }
    }
    std::vector<std::unique_ptr<Connection>> returned;
    {
      std::lock_guard lock(returned_mu_);
      // Swapped out so that take(), which may call ready_, runs without the lock; a ready_ that
      // calls give_back() directly would otherwise deadlock.
      returned.swap(returned_);
    }
    for (auto& c : returned) take(std::move(c));
    close_late();
  }
  waiting_.clear();
  closing_.clear();
  std::lock_guard lock(returned_mu_);
  returned_.clear();
}

void ConnectionGate::accept_all() {
  while (true) {
    UniqueFd fd(::accept4(listening_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      // The client of one connection gave up before it was accepted; others may still be queued.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        LOG_WARN(kTarget, "cannot accept a connection: {}", std::strerror(errno));
      }
      return;
    }
    // `continue` lets fd go out of scope, which closes the socket. Only this thread creates
    // connections, so the count cannot rise between this test and the constructor that raises it.
    if (open_.load() >= limits_.max_connections) {
      LOG_DEBUG(kTarget, "closing a new connection: {} are open", open_.load());
      continue;
    }
    auto c = std::make_unique<Connection>(std::move(fd), stopping_, open_, limits_.write_time);
    c->deadline = now() + limits_.request_time;
    take(std::move(c));
  }
}

/// A new connection, or one back from a worker: handed on at once when its
/// next request is buffered already, else waits here.
void ConnectionGate::take(std::unique_ptr<Connection> c) {
  // A new connection keeps the deadline accept_all() gave it. One that is back counts as idle only
  // if no bytes of a next request are buffered.
  if (c->requests > 0) {
    c->idle = c->buffer_empty();
    c->deadline = now() + (c->idle ? limits_.idle_time : limits_.request_time);
  }
  const int fd = c->fd();
  // Entered in the map before check(), which finds the connection there.
  waiting_[fd] = std::move(c);
  epoll_event e{};
  e.events = EPOLLIN | EPOLLRDHUP;
  e.data.fd = fd;
  // Added anew even for a returned connection, because check() removed it from epoll when it
  // handed it on.
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &e) != 0) {
    waiting_.erase(fd);
    return;
  }
  // A head that is already in the buffer raises no socket event, so it has to be looked for here.
  check(fd);
}

void ConnectionGate::read_from(int fd) {
  if (const auto it = closing_.find(fd); it != closing_.end()) {
    if (!it->second->drain(it->second->drain_budget)) closing_.erase(it);
    return;
  }
  const auto it = waiting_.find(fd);
  if (it == waiting_.end()) return;
  Connection& c = *it->second;
  const bool was_empty = c.buffer_empty();
  // One byte over the limit is enough to tell: at 32 KB, 32769 unread bytes hold either a complete
  // head or one that is too large, so a full buffer never stays waiting.
  if (!c.fill(limits_.head_bytes + 1)) {
    // Closed by the client: a request sent in full before it is answered
    // still (as far as the socket takes it), one cut short is not.
    if (c.head(limits_.head_bytes, limits_.head_lines) == Connection::Head::kComplete) {
      check(fd);
    } else {
      waiting_.erase(it);
    }
    return;
  }
  // Only the first byte of a request moves the deadline. Later bytes do not, so a client cannot
  // stretch its time by sending slowly.
  if (c.idle && was_empty && !c.buffer_empty()) {
    c.idle = false;
    c.deadline = now() + limits_.request_time;
  }
  check(fd);
}

void ConnectionGate::check(int fd) {
  const auto it = waiting_.find(fd);
  if (it == waiting_.end()) return;
  switch (it->second->head(limits_.head_bytes, limits_.head_lines)) {
    case Connection::Head::kPartial: return;
    case Connection::Head::kTooLarge: refuse_too_large(fd); return;
    case Connection::Head::kComplete: {
      // Out of the map and out of epoll before ready_ gets it: from then on another thread may
      // use, close or give back the connection.
      std::unique_ptr<Connection> c = std::move(it->second);
      waiting_.erase(it);
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
      ready_(std::move(c));
      return;
    }
  }
}

/// 431, then the connection is read and dropped for a moment (so that the
/// client sees the answer rather than a reset) and closed.
void ConnectionGate::refuse_too_large(int fd) {
  std::unique_ptr<Connection> c = std::move(waiting_[fd]);
  waiting_.erase(fd);
  const std::string body =
      error_json("the request's header is too large: at most " + std::to_string(limits_.head_lines) + " lines and " +
                 std::to_string(limits_.head_bytes / 1024) + " KB");
  const std::string answer =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) +
      "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n" + body;
  // One attempt without waiting, as this thread serves all connections. SHUT_WR then ends the
  // answer while reading goes on.
  [[maybe_unused]] const ssize_t n = ::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  LOG_DEBUG(kTarget, "refused a request from {}: its header is too large", [&] {
    std::string ip;
    int port = 0;
    c->get_remote_ip_and_port(ip, port);
    return ip + ":" + std::to_string(port);
  }());
  c->deadline = now() + kDrainTime;
  // The socket stays in epoll, so read_from() finds it here and drains it until the budget, the
  // deadline or the peer ends it.
  closing_[fd] = std::move(c);
}

void ConnectionGate::close_late() {
  const auto t = now();
  // Erasing destroys the connection and closes its socket, which also takes it out of epoll.
  std::erase_if(waiting_, [&](const auto& entry) { return entry.second->deadline <= t; });
  std::erase_if(closing_, [&](const auto& entry) { return entry.second->deadline <= t; });
}

}  // namespace tidemark::trend::serve
