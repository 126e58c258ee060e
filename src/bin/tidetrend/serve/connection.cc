/*
 * Reads and writes one non-blocking socket through a buffer. fill() appends to the buffer and
 * head() inspects its unread part without taking it; read() hands out buffered bytes first and
 * turns to the socket only when none are left, which keeps the bytes in order. pos_ marks how far
 * the buffer was taken, and fill() folds it back to 0. Blocking waits all go through wait_for(),
 * which cuts them into short polls so that a deadline or a server stop ends them.
 */
#include "serve/connection.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace tidemark::trend::serve {
namespace {

// The longest single poll: nothing wakes a poll when the server stops, so this bounds how late the
// stop is noticed.
constexpr auto kStopCheck = std::chrono::milliseconds(100);

// On failure `ip` and `port` are left as they were, so a connection keeps its empty address and
// port -1.
void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&s), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (rc != 0 || ::getnameinfo(reinterpret_cast<sockaddr*>(&s), len, host, sizeof host, serv, sizeof serv,
                               NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return;
  }
  ip = host;
  port = std::atoi(serv);
}

}  // namespace

// Both addresses are looked up now and kept, since getpeername() can fail once the peer has gone.
Connection::Connection(UniqueFd fd, const std::atomic<bool>& stopping, std::atomic<size_t>& open,
                       std::chrono::milliseconds write_time)
    : fd_(std::move(fd)), stopping_(stopping), open_(open), write_time_(write_time) {
  ++open_;
  address_of(fd_.get(), true, remote_ip_, remote_port_);
  address_of(fd_.get(), false, local_ip_, local_port_);
}

// The count falls before fd_ is destroyed, as members go after this body has run.
Connection::~Connection() { --open_; }

bool Connection::fill(size_t limit) {
  // Dropping the taken bytes first makes `limit` count unread bytes only.
  buffer_.erase(0, pos_);
  pos_ = 0;
  while (buffer_.size() - pos_ < limit) {
    char chunk[16384];
    // Never reads past the limit: with a limit of 32769 and 32000 bytes buffered, at most 769 are
    // asked for. The rest stays in the socket.
    const size_t want = std::min(sizeof chunk, limit - (buffer_.size() - pos_));
    const ssize_t n = ::recv(fd_.get(), chunk, want, MSG_DONTWAIT);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;  // closed by the peer, or failed
  }
  return true;
}

bool Connection::drain(size_t& budget) {
  while (true) {
    char chunk[16384];
    const ssize_t n = ::recv(fd_.get(), chunk, std::min(sizeof chunk, budget), MSG_DONTWAIT);
    if (n > 0) {
      budget -= static_cast<size_t>(n);
      if (budget == 0) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // recv() gives 0 when the peer has closed, so only "nothing there now" counts as still open.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

Connection::Head Connection::head(size_t max_bytes, size_t max_lines) const {
  const std::string_view rest = std::string_view(buffer_).substr(pos_);
  const size_t end = rest.find("\r\n\r\n");
  const std::string_view part = end == std::string_view::npos ? rest : rest.substr(0, end + 4);
  // Header lines: neither the request line nor the empty line that ends the head.
  const size_t ends = static_cast<size_t>(std::count(part.begin(), part.end(), '\n'));
  // "GET", "Host" and the empty line make 3 line ends, less 2 is 1 header line. Without the empty
  // line there are 2, less 1. The min() keeps a buffer without a line end from wrapping below 0.
  const size_t lines = ends - std::min<size_t>(ends, end == std::string_view::npos ? 1 : 2);
  // Size is judged before completeness, so an oversized head is refused whether or not its end has
  // arrived.
  if (part.size() > max_bytes || lines > max_lines) return Head::kTooLarge;
  return end == std::string_view::npos ? Head::kPartial : Head::kComplete;
}

bool Connection::hung_up() const {
  pollfd p{fd_.get(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool Connection::wait_for(short events, SteadyTime until) const {
  while (!stopping_.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    const auto slice = std::min<std::chrono::steady_clock::duration>(until - now, kStopCheck);
    pollfd p{fd_.get(), events, 0};
    // Rounded up, since a remainder below 1 ms would become a timeout of 0 and the loop would spin
    // until the deadline.
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    const int rc = ::poll(&p, 1, ms);
    // An error or hang-up also counts as ready; the recv() or send() that follows reports it.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
  return false;
}

bool Connection::is_readable() const { return pos_ < buffer_.size() || wait_for(POLLIN, deadline); }

bool Connection::is_writable() const {
  // Before the first byte of an answer no deadline is set yet, so a full write_time_ from now
  // stands in for it.
  return wait_for(POLLOUT, answer_deadline_.value_or(std::chrono::steady_clock::now() + write_time_));
}

ssize_t Connection::read(char* ptr, size_t size) {
  if (pos_ < buffer_.size()) {
    const size_t n = std::min(size, buffer_.size() - pos_);
    std::memcpy(ptr, buffer_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  while (true) {
    // The wait comes before recv(), so a passed deadline or a stop ends the read even when bytes
    // are ready.
    if (!wait_for(POLLIN, deadline)) return -1;
    const ssize_t n = ::recv(fd_.get(), ptr, size, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
  }
}

ssize_t Connection::write(const char* ptr, size_t size) {
  // Set once per answer and kept over later calls. Without start_answer() in between, the next
  // answer on the connection would inherit this deadline.
  if (!answer_deadline_) answer_deadline_ = std::chrono::steady_clock::now() + write_time_;
  size_t done = 0;
  while (done < size) {
    // Sends first and waits only when the socket takes nothing. MSG_NOSIGNAL makes a closed peer
    // an error here rather than a SIGPIPE that could end the process.
    const ssize_t n = ::send(fd_.get(), ptr + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    if (!wait_for(POLLOUT, *answer_deadline_)) return -1;
  }
  return static_cast<ssize_t>(done);
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = remote_ip_;
  port = remote_port_;
}

void Connection::get_local_ip_and_port(std::string& ip, int& port) const {
  ip = local_ip_;
  port = local_port_;
}

}  // namespace tidemark::trend::serve
