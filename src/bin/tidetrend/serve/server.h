#pragma once
// The HTTP server of `tidetrend --serve` (cpp-httplib, plain HTTP), read-only:
//   GET /             the trend page in served mode (render_page with no trend)
//   GET /api/signals  the catalogue of the source (api.h)
//   GET /api/trend    the trend of a window (api.h checks every parameter)
// HEAD as GET; any other method 405, any other path 404, a body 413; every
// refusal a JSON error. The API answers carry "Cache-Control: no-store",
// every answer "X-Content-Type-Options: nosniff".
//
// Bounds: `workers` threads serve connections; at most `queued` accepted
// connections wait for one, and while that many wait no more are accepted
// (the system's listen backlog holds the next few, then refuses them). A
// connection is closed when a request does not arrive in full within the
// read timeout, when an answer cannot be sent within the write timeout,
// after `keep_alive_requests` requests, or when it stays idle for the
// keep-alive timeout. A trend request whose client goes away (its socket
// shows a hang-up) is given up: the source learns it through Cancelled.
// An exception from the source is a 500 with a JSON error and a Warn; each
// request is one Debug line.
//
// Threads: run() listens on the calling thread and starts the workers
// ("http"); it returns once stop() was called (from any thread, any number
// of times, also before run()) and every worker has finished its
// connection and been joined. The source must outlive the server.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "fileio/failure.h"
#include "page.h"
#include "serve/trend_source.h"

namespace httplib {
class Server;
}

namespace tidemark::trend::serve {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8640;  // 0: a free port
  size_t workers = 8;
  size_t queued = 64;
  std::chrono::seconds read_timeout{5};
  std::chrono::seconds write_timeout{5};
  std::chrono::seconds keep_alive_timeout{3};
  size_t keep_alive_requests = 100;
  PageInfo page;  // what GET / shows: keys, groups, since, until (serve is set)
};

class TrendServer {
 public:
  TrendServer(TrendSource& source, ServerOptions options);
  ~TrendServer();
  TrendServer(const TrendServer&) = delete;
  TrendServer& operator=(const TrendServer&) = delete;

  /// Binds the listening socket: nothing, or why it failed.
  Failure try_bind();
  /// The port bound (the free one chosen for port 0); valid after try_bind.
  int port() const { return port_; }
  /// Serves until stop(). Call once, after a successful try_bind.
  void run();
  /// Ends run(): no new connection is accepted, each open one ends after
  /// its current request. Any thread, any time.
  void stop();

 private:
  class Pool;
  void routes();

  TrendSource& source_;
  const ServerOptions options_;
  const std::string page_;
  std::unique_ptr<httplib::Server> http_;
  std::atomic<bool> stopping_{false};
  int port_ = -1;
};

}  // namespace tidemark::trend::serve
