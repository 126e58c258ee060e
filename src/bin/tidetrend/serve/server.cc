#include "serve/server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "logging/log.h"
#include "logging/thread.h"
#include "serve/api.h"
#include "serve/compression.h"
#include "serve/connection.h"
#include "serve/connection_gate.h"
#include "text/debug_text.h"

namespace tidemark::trend::serve {
namespace {

constexpr const char* kTarget = "tidetrend";
constexpr const char* kJson = "application/json";
constexpr size_t kCompressFrom = 1024;  // smaller answers go as they are
constexpr int kBacklog = 512;

double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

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

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

/// A host as a request's Host gives it: IPv6 in brackets, lower case.
std::string host_name(const std::string& host) {
  const bool v6 = host.find(':') != std::string::npos && !host.starts_with('[');
  return lower(v6 ? "[" + host + "]" : host);
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// The name of a Host header, without its port; empty when it is malformed.
std::string name_of_host(const std::string& header) {
  std::string name = header;
  std::string_view port;
  if (header.starts_with('[')) {
    const size_t close = header.find(']');
    if (close == std::string::npos) return {};
    name = header.substr(0, close + 1);
    port = std::string_view(header).substr(close + 1);
  } else if (const size_t colon = header.find(':');
             colon != std::string::npos && header.find(':', colon + 1) == std::string::npos) {
    name = header.substr(0, colon);
    port = std::string_view(header).substr(colon);
  }
  if (!port.empty() && (port.size() < 2 || port[0] != ':' || !all_digits(port.substr(1)))) return {};
  return lower(name);
}

/// Whether a request of this method and headers carries a body.
bool has_body(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  const std::string length = req.get_header_value("Content-Length");
  return !length.empty() && length.find_first_not_of('0') != std::string::npos;
}

/// What a worker knows of the request it answers.
struct Exchange {
  Connection* connection = nullptr;
  Encoding encoding = Encoding::kIdentity;
  bool close = false;  // the connection ends after this answer
  std::chrono::steady_clock::time_point start;
};

/// The request this worker answers now; set around each one.
thread_local Exchange* exchange = nullptr;

}  // namespace

/// httplib's parsing and routing, on a connection of ours.
class TrendServer::Http final : public httplib::Server {
 public:
  bool answer(Connection& c, bool last, bool& closed, const std::function<void(httplib::Request&)>& set_up) {
    return process_request(c, last, closed, set_up);
  }
};

/// The workers: a fixed number of threads, each answering the requests of
/// one connection at a time.
class TrendServer::Pool {
 public:
  Pool(size_t workers, std::function<void(std::unique_ptr<Connection>)> serve) : serve_(std::move(serve)) {
    for (size_t i = 0; i < workers; ++i) {
      threads_.push_back(std::make_unique<Thread>("http", [this] { work(); }));
    }
  }
  ~Pool() { shutdown(); }

  void push(std::unique_ptr<Connection> c) {
    {
      std::lock_guard lock(mutex_);
      if (shutdown_) return;  // closed
      jobs_.push_back(std::move(c));
    }
    ready_.notify_one();
  }

  /// Closes what waits, lets each worker end its connection, joins them.
  void shutdown() {
    {
      std::lock_guard lock(mutex_);
      shutdown_ = true;
      jobs_.clear();
    }
    ready_.notify_all();
    for (auto& t : threads_) {
      if (!t->join()) LOG_ERROR(kTarget, "an HTTP worker thread failed");
    }
    threads_.clear();
  }

 private:
  void work() {
    while (true) {
      std::unique_ptr<Connection> c;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return shutdown_ || !jobs_.empty(); });
        if (shutdown_) return;
        c = std::move(jobs_.front());
        jobs_.pop_front();
      }
      serve_(std::move(c));
    }
  }

  const std::function<void(std::unique_ptr<Connection>)> serve_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<Connection>> jobs_;  // guarded by mutex_
  bool shutdown_ = false;                         // guarded by mutex_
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
      page_br_(compress(page_, Encoding::kBrotli, true)),
      page_gzip_(compress(page_, Encoding::kGzip, true)),
      http_(std::make_unique<Http>()) {
  names_ = {"localhost", "127.0.0.1", "[::1]", host_name(options_.host)};
  for (const auto& h : options_.allowed_hosts) names_.push_back(host_name(h));
  http_->set_keep_alive_timeout(options_.keep_alive_timeout.count());
  http_->set_keep_alive_max_count(options_.keep_alive_requests);
  http_->set_payload_max_length(0);  // no route takes a body
  http_->set_default_headers({{"X-Content-Type-Options", "nosniff"}});
  routes();
}

TrendServer::~TrendServer() {
  stop();
  pool_.reset();
}

bool TrendServer::host_allowed(const std::string& host) const {
  const std::string name = name_of_host(host);
  return !name.empty() && std::find(names_.begin(), names_.end(), name) != names_.end();
}

void TrendServer::send(httplib::Response& res, const std::string& body, const char* type) const {
  res.set_header("Vary", "Accept-Encoding");
  const Encoding e = exchange ? exchange->encoding : Encoding::kIdentity;
  if (e != Encoding::kIdentity && body.size() >= kCompressFrom) {
    const std::string packed = compress(body, e);
    if (!packed.empty()) {
      res.set_header("Content-Encoding", encoding_name(e));
      res.set_content(packed, type);
      return;
    }
  }
  res.set_content(body, type);
}

/// GET /api/trend: the parameters checked, the view drawn by the source
/// (given up when the client goes, the server stops or time runs out).
void TrendServer::answer_trend(const httplib::Request& req, httplib::Response& res) {
  auto parsed = parse_trend_query(query_params(req));
  if (const auto* refusal = std::get_if<Refusal>(&parsed)) {
    return refuse(res, 400, refusal->message, refusal->parameter);
  }
  const TrendQuery& query = std::get<TrendQuery>(parsed);
  // Asked by the source from its helper threads too (one at a time): what
  // it needs of this thread is taken now.
  Connection* const connection = exchange ? exchange->connection : nullptr;
  std::string why;
  auto checked = std::chrono::steady_clock::time_point{};
  const auto deadline = (exchange ? exchange->start : std::chrono::steady_clock::now()) + options_.answer_timeout;
  const auto cancelled = [&] {
    if (!why.empty()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (stopping_.load()) {
      why = "the server is stopping";
    } else if (now >= deadline) {
      why = "the view took longer than " + std::to_string(options_.answer_timeout.count()) + " s";
    } else if (connection && now - checked >= std::chrono::milliseconds(20)) {
      checked = now;
      if (connection->hung_up()) why = "its client went away";
    }
    return !why.empty();
  };
  const std::optional<TrendAnswer> answer = source_.trend(query, cancelled);
  if (!answer) return refuse(res, 503, "the request was given up: " + (why.empty() ? "cancelled" : why));
  if (answer->unserved_key) {
    const Refusal refusal = unserved_key_refusal(*answer->unserved_key);
    return refuse(res, 400, refusal.message, refusal.parameter);
  }
  res.set_header("Cache-Control", "no-store");
  send(res, trend_json(*answer, query, options_.page), kJson);
}

void TrendServer::routes() {
  http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    if (req.method != "GET" && req.method != "HEAD") {
      res.set_header("Allow", "GET, HEAD");
      refuse(res, 405, "method not allowed: only GET and HEAD");
      return R::Handled;
    }
    if (has_body(req)) {
      refuse(res, 413, "a request takes no body");
      return R::Handled;
    }
    if (!req.has_header("Host")) {
      refuse(res, 400, "a request must give its Host");
      return R::Handled;
    }
    if (!host_allowed(req.get_header_value("Host"))) {
      refuse(res, 421,
             "this server answers to this machine's names only (localhost, 127.0.0.1, [::1], "
             "the listen address and --allow-host names), not to " +
                 debug_quote(req.get_header_value("Host")));
      return R::Handled;
    }
    return R::Unhandled;
  });

  http_->Get("/", [this](const httplib::Request&, httplib::Response& res) {
    const Encoding e = exchange ? exchange->encoding : Encoding::kIdentity;
    const std::string& packed = e == Encoding::kBrotli ? page_br_ : page_gzip_;
    res.set_header("Vary", "Accept-Encoding");
    if (e != Encoding::kIdentity && !packed.empty()) {
      res.set_header("Content-Encoding", encoding_name(e));
      res.set_content(packed, "text/html; charset=utf-8");
    } else {
      res.set_content(page_, "text/html; charset=utf-8");
    }
  });

  http_->Get("/api/signals", [this](const httplib::Request& req, httplib::Response& res) {
    if (const auto refusal = check_no_parameters(query_params(req))) {
      return refuse(res, 400, refusal->message, refusal->parameter);
    }
    res.set_header("Cache-Control", "no-store");
    send(res, signals_json(source_.signals(), wall_clock()), kJson);
  });

  http_->Get("/api/trend", [this](const httplib::Request& req, httplib::Response& res) { answer_trend(req, res); });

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

  // Refusals that httplib makes itself (no route, a request it cannot read)
  // get a JSON body too; bodies set by a route stay.
  http_->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (res.status == 404) {
      refuse(res, 404, "no such path: the paths are /, /api/signals and /api/trend");
    } else if (res.status == 413) {
      refuse(res, 413, "a request takes no body");
    } else {
      // What follows a request that could not be read cannot be trusted to
      // start a request: the connection ends here.
      if (exchange) exchange->close = true;
      res.set_header("Connection", "close");
      if (res.status == 414) {
        refuse(res, 414, "the request line is too long: at most 8 KB");
      } else {
        refuse(res, res.status, "bad request: not an HTTP/1 request this server can read");
      }
    }
    return httplib::Server::HandlerResponse::Handled;
  }));

  http_->set_logger([](const httplib::Request& req, const httplib::Response& res) {
    const auto start = exchange ? exchange->start : std::chrono::steady_clock::now();
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    LOG_DEBUG(kTarget, "{} {} from {}:{}: {} ({} bytes, {:.1f} ms)", req.method, debug_quote(req.target),
              req.remote_addr, req.remote_port, res.status, res.body.size(), ms.count());
  });
}

void TrendServer::serve(std::unique_ptr<Connection> c) {
  const GateLimits& limits = gate_->limits();
  while (!stopping_.load() && c->head(limits.head_bytes, limits.head_lines) == Connection::Head::kComplete) {
    ++c->requests;
    const bool last = c->requests >= options_.keep_alive_requests;
    c->deadline = std::chrono::steady_clock::now() + options_.read_timeout;
    c->start_answer();
    Exchange ex;
    ex.connection = c.get();
    ex.start = std::chrono::steady_clock::now();
    exchange = &ex;
    bool closed = false;
    const bool ok = http_->answer(*c, last, closed, [&ex](httplib::Request& req) {
      ex.encoding = choose_encoding(req.get_header_value("Accept-Encoding"));
      // httplib would compress again, at its own (slow) level.
      req.headers.erase("Accept-Encoding");
      if ((req.method != "GET" && req.method != "HEAD") || has_body(req)) {
        // Its body, if any, is never read: the connection cannot go on.
        ex.close = true;
        req.headers.erase("Connection");
        req.headers.emplace("Connection", "close");
      }
    });
    exchange = nullptr;
    if (!ok || closed || last || ex.close) return;
  }
  if (!stopping_.load()) gate_->give_back(std::move(c));
}

std::optional<ListenFailure> TrendServer::try_bind() {
  auto listened = try_listen(options_.host, options_.port, kBacklog);
  if (auto* failure = std::get_if<ListenFailure>(&listened)) return *failure;
  Listening& l = std::get<Listening>(listened);
  port_ = l.port;
  GateLimits limits;
  limits.max_connections = options_.max_connections;
  limits.head_bytes = options_.max_header_bytes;
  limits.head_lines = options_.max_header_lines;
  limits.request_time = options_.read_timeout;
  limits.idle_time = options_.keep_alive_timeout;
  limits.write_time = options_.write_timeout;
  gate_ = std::make_unique<ConnectionGate>(std::move(l.fd), limits,
                                           [this](std::unique_ptr<Connection> c) { pool_->push(std::move(c)); });
  pool_ = std::make_unique<Pool>(options_.workers, [this](std::unique_ptr<Connection> c) { serve(std::move(c)); });
  if (stopping_.load()) gate_->stop();
  return std::nullopt;
}

void TrendServer::run() {
  if (!gate_) return;
  gate_->run();
  pool_->shutdown();
}

void TrendServer::stop() {
  stopping_.store(true);
  if (gate_) gate_->stop();
}

}  // namespace tidemark::trend::serve

#if defined(__SANITIZE_THREAD__)
// Debian's cpp-httplib is not built with ThreadSanitizer: it reads the guards
// of its function-local statics in code that TSan does not see, so the first
// use of such a static on one worker and the next use on another look like a
// race inside the memcmp or memcpy that the library calls. Those calls, made
// by the library itself, are not checked; every access of ours still is.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }
#endif
