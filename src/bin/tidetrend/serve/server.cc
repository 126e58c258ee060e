#include "serve/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <httplib.h>

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "fileio/list_dir.h"
#include "logging/log.h"
#include "logging/thread.h"
#include "serve/api.h"
#include "serve/listen_address.h"
#include "text/debug_text.h"

namespace tidemark::trend::serve {
namespace {

constexpr const char* kTarget = "tidetrend";
constexpr const char* kJson = "application/json";

double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

/// When the request being served on this thread started (set before routing).
thread_local std::chrono::steady_clock::time_point request_start;

/// The query parameters of `req`, decoded, every one as given: httplib's
/// own `req.params` keeps a repeated name=value pair once, which would hide
/// a parameter given twice.
Params query_params(const httplib::Request& req) {
  Params params;
  const size_t mark = req.target.find('?');
  if (mark == std::string::npos) return params;
  const std::string& t = req.target;
  httplib::detail::split(t.data() + mark + 1, t.data() + t.size(), '&', [&](const char* b, const char* e) {
    const std::string pair(b, e);
    const size_t eq = pair.find('=');
    const std::string name = pair.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
    params.emplace(httplib::detail::decode_url(name, true), httplib::detail::decode_url(value, true));
  });
  return params;
}

void refuse(httplib::Response& res, int status, std::string_view message, std::string_view parameter = {}) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(error_json(message, parameter), kJson);
}

/// An address as the socket layer gives it, to compare with the text
/// httplib gives for a request's ends.
struct Endpoint {
  int family = AF_UNSPEC;
  unsigned char address[16] = {};
  int port = -1;

  static std::optional<Endpoint> from_text(const std::string& ip, int port) {
    Endpoint e;
    e.port = port;
    if (::inet_pton(AF_INET, ip.c_str(), e.address) == 1) {
      e.family = AF_INET;
    } else if (::inet_pton(AF_INET6, ip.c_str(), e.address) == 1) {
      e.family = AF_INET6;
    } else {
      return std::nullopt;
    }
    return e;
  }

  static std::optional<Endpoint> from_socket(const sockaddr_storage& s) {
    Endpoint e;
    e.family = s.ss_family;
    if (s.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(s);
      std::memcpy(e.address, &in.sin_addr, 4);
      e.port = ntohs(in.sin_port);
    } else if (s.ss_family == AF_INET6) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
      std::memcpy(e.address, &in6.sin6_addr, 16);
      e.port = ntohs(in6.sin6_port);
    } else {
      return std::nullopt;
    }
    return e;
  }

  bool operator==(const Endpoint& o) const {
    return family == o.family && port == o.port &&
           std::memcmp(address, o.address, family == AF_INET ? 4 : 16) == 0;
  }
};

/// Tells whether the client of a request has gone away. httplib 0.11 hands
/// a handler no socket, and its DataSink::is_writable only says that a write
/// would not block, which stays true after the client closed. So the
/// connection is found among the process's descriptors by its two ends (no
/// other socket has both while the request is served, and this thread keeps
/// it open until the handler returns), and polled for a hang-up: the client
/// closed or reset it. A request with pipelined bytes behind it is not a
/// hang-up. Checked at most every 20 ms; one thread only.
class ConnectionWatch {
 public:
  explicit ConnectionWatch(const httplib::Request& req) {
    const auto local = Endpoint::from_text(req.local_addr, req.local_port);
    const auto remote = Endpoint::from_text(req.remote_addr, req.remote_port);
    if (!local || !remote) return;
    std::vector<std::string> names;
    list_dir("/proc/self/fd", names);
    for (const auto& name : names) {
      int fd = -1;
      if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
      sockaddr_storage mine{};
      sockaddr_storage peer{};
      socklen_t mine_len = sizeof mine;
      socklen_t peer_len = sizeof peer;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
        continue;
      }
      if (Endpoint::from_socket(mine) == local && Endpoint::from_socket(peer) == remote) {
        fd_ = fd;
        return;
      }
    }
  }

  bool gone() {
    if (fd_ < 0 || gone_) return gone_;
    const auto now = std::chrono::steady_clock::now();
    if (now - checked_ < std::chrono::milliseconds(20)) return false;
    checked_ = now;
    pollfd p{fd_, POLLRDHUP, 0};
    gone_ = ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    return gone_;
  }

 private:
  int fd_ = -1;
  bool gone_ = false;
  std::chrono::steady_clock::time_point checked_{};
};

}  // namespace

/// httplib's queue of accepted connections: a fixed number of worker
/// threads, at most `queued` connections waiting (enqueue, on the listening
/// thread, waits for room, so no more are accepted meanwhile). `on_idle`
/// runs on the listening thread after each connection queued and about
/// every 100 ms while none arrives.
class TrendServer::Pool final : public httplib::TaskQueue {
 public:
  Pool(size_t workers, size_t queued, std::function<void()> on_idle)
      : queued_(queued), on_idle_(std::move(on_idle)) {
    for (size_t i = 0; i < workers; ++i) {
      threads_.push_back(std::make_unique<Thread>("http", [this] { work(); }));
    }
  }

  ~Pool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return jobs_.size() < queued_; });
    jobs_.push_back(std::move(fn));
    ready_.notify_one();
    lock.unlock();
    on_idle_();  // a stop is seen under a steady stream of connections too
  }

  /// Serves what is queued, then joins the workers.
  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      shutdown_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) {
      if (!t->join()) LOG_ERROR(kTarget, "an HTTP worker thread failed");
    }
    threads_.clear();
  }

  void on_idle() override { on_idle_(); }

 private:
  void work() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return shutdown_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      room_.notify_one();
      job();
    }
  }

  const size_t queued_;
  const std::function<void()> on_idle_;
  std::mutex mutex_;
  std::condition_variable ready_;  // a job or the shutdown
  std::condition_variable room_;   // a job was taken
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  bool shutdown_ = false;                   // guarded by mutex_
  std::vector<std::unique_ptr<Thread>> threads_;
};

TrendServer::TrendServer(TrendSource& source, ServerOptions options)
    : source_(source),
      options_(std::move(options)),
      page_([this] {
        PageInfo info = options_.page;
        info.serve = true;
        return render_page(Trend{}, info);
      }()),
      http_(std::make_unique<httplib::Server>()) {
  http_->new_task_queue = [this] {
    // On the listening thread only, and once: httplib's stop() closes the
    // listening socket, after which the loop ends.
    return new Pool(options_.workers, options_.queued, [this, sent = false]() mutable {
      if (!sent && stopping_.load() && http_->is_running()) {
        sent = true;
        http_->stop();
      }
    });
  };
  http_->set_read_timeout(options_.read_timeout);
  http_->set_write_timeout(options_.write_timeout);
  http_->set_keep_alive_timeout(options_.keep_alive_timeout.count());
  http_->set_keep_alive_max_count(options_.keep_alive_requests);
  http_->set_idle_interval(std::chrono::milliseconds(100));
  http_->set_payload_max_length(0);  // no route takes a body
  http_->set_default_headers({{"X-Content-Type-Options", "nosniff"}});
  routes();
}

TrendServer::~TrendServer() = default;

void TrendServer::routes() {
  http_->set_pre_routing_handler([](const httplib::Request&, httplib::Response&) -> httplib::Server::HandlerResponse {
    request_start = std::chrono::steady_clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });

  http_->Get("/", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(page_, "text/html; charset=utf-8");
  });

  http_->Get("/api/signals", [this](const httplib::Request& req, httplib::Response& res) {
    if (const auto refusal = check_no_parameters(query_params(req))) {
      return refuse(res, 400, refusal->message, refusal->parameter);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(signals_json(source_.signals(), wall_clock()), kJson);
  });

  http_->Get("/api/trend", [this](const httplib::Request& req, httplib::Response& res) {
    auto parsed = parse_trend_query(query_params(req));
    if (const auto* refusal = std::get_if<Refusal>(&parsed)) {
      return refuse(res, 400, refusal->message, refusal->parameter);
    }
    const TrendQuery& query = std::get<TrendQuery>(parsed);
    if (!query.keys.empty()) {
      if (const auto refusal = check_keys_served(query.keys, source_.signals())) {
        return refuse(res, 400, refusal->message, refusal->parameter);
      }
    }
    ConnectionWatch watch(req);
    const std::optional<TrendAnswer> answer = source_.trend(query, [&] { return watch.gone(); });
    if (!answer) return refuse(res, 503, "the request was given up: its client went away");
    res.set_header("Cache-Control", "no-store");
    res.set_content(trend_json(*answer, query, options_.page), kJson);
  });

  // Read-only: every other method is refused on every path.
  const auto not_allowed = [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Allow", "GET, HEAD");
    refuse(res, 405, "method not allowed: only GET and HEAD");
  };
  http_->Post(".*", not_allowed);
  http_->Put(".*", not_allowed);
  http_->Patch(".*", not_allowed);
  http_->Delete(".*", not_allowed);
  http_->Options(".*", not_allowed);

  http_->set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "a fatal error (logged with target \"panic\")";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {  // a panic on this thread, logged already
    }
    LOG_WARN(kTarget, "{} {} failed: {}", req.method, debug_quote(req.target), debug_quote(what));
    refuse(res, 500, "the server failed to answer: " + what);
  });

  // Refusals that httplib makes itself (no route, a body, a request it
  // cannot read) get a JSON body too; bodies set by a route stay.
  http_->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    const bool other_method = !req.method.empty() && req.method != "GET" && req.method != "HEAD";
    if (other_method && (res.status == 400 || res.status == 404 || res.status == 413)) {
      res.set_header("Allow", "GET, HEAD");
      refuse(res, 405, "method not allowed: only GET and HEAD");
    } else if (res.status == 404) {
      refuse(res, 404, "no such path: the paths are /, /api/signals and /api/trend");
    } else if (res.status == 413) {
      refuse(res, 413, "a request takes no body");
    } else if (res.status == 414) {
      refuse(res, 414, "the request line is too long");
    } else {
      refuse(res, res.status, "bad request");
    }
    return httplib::Server::HandlerResponse::Handled;
  }));

  http_->set_logger([](const httplib::Request& req, const httplib::Response& res) {
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - request_start);
    LOG_DEBUG(kTarget, "{} {} from {}:{}: {} ({} bytes, {:.1f} ms)", req.method, debug_quote(req.target),
              req.remote_addr, req.remote_port, res.status, res.body.size(), ms.count());
  });
}

Failure TrendServer::try_bind() {
  if (options_.port == 0) {
    port_ = http_->bind_to_any_port(options_.host);
  } else if (http_->bind_to_port(options_.host, options_.port)) {
    port_ = options_.port;
  }
  if (port_ < 0) {
    return "cannot listen on " + listen_url(options_.host, options_.port) +
           ": the address is not this machine's or the port is taken";
  }
  return std::nullopt;
}

void TrendServer::run() {
  if (!stopping_.load()) http_->listen_after_bind();
}

void TrendServer::stop() { stopping_.store(true); }

}  // namespace tidemark::trend::serve

#if defined(__SANITIZE_THREAD__)
// Debian's cpp-httplib is not built with ThreadSanitizer: it reads the guards
// of its function-local statics in code that TSan does not see, so the first
// use of such a static on one worker and the next use on another look like a
// race inside the memcmp or memcpy that the library calls. Those calls, made
// by the library itself, are not checked; every access of ours still is.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
#endif
