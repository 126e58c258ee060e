#pragma once
// The HTTP server of `tidetrend --serve` (cpp-httplib parses and routes,
// plain HTTP), read-only:
//   GET /             the trend page in served mode (render_page with no trend)
//   GET /api/signals  the catalogue of the source (api.h)
//   GET /api/trend    the trend of a window (api.h checks every parameter)
// HEAD as GET; any other method 405, any other path 404, a body 413, a
// `Host` that is not one of this machine's names 421 (below); every
// refusal a JSON error. After a 405 or 413 the connection is closed (its
// body, if any, is never read as a request). The API answers carry
// "Cache-Control: no-store", every answer "X-Content-Type-Options: nosniff".
//
// Connections wait for their requests in the gate (connection_gate.h), not
// in a worker: `workers` threads only ever answer requests that arrived in
// full, so clients that send slowly, or not at all, hold no worker. The
// gate closes a connection whose request does not arrive in full within
// `read_timeout`, or that stays idle between requests for
// `keep_alive_timeout`; a head beyond `max_header_lines` lines or
// `max_header_bytes` gets 431; at most `max_connections` are open. A
// request line is at most 8 KB (httplib's own bound; 414 beyond). An
// answer must be sent in full within `write_timeout`, else the connection
// is closed; a trend request is given up (503) when its client goes away
// (its socket shows a hang-up), when it has taken `answer_timeout`, or when
// the server stops: the source learns it through Cancelled. Requests sent
// one after another on a connection without waiting are answered in order.
//
// Names: a request's `Host` (its port aside) must be "localhost",
// "127.0.0.1", "[::1]", the listen address, or one of `allowed_hosts`; any
// other name is what a web page that rebinds its own name to this machine
// (DNS rebinding) would send, and gets 421.
//
// Compression: an answer of 1 KB or more goes out as Brotli or gzip when the
// request accepts it (compression.h), compressed fast; the page is
// compressed once, when the server is made.
//
// An exception from the source is a 500 with a JSON error and a Warn; each
// request is one Debug line.
//
// Threads: run() accepts and reads requests on the calling thread (the
// gate) and starts the workers ("http"); it returns once stop() was called
// (from any thread, any number of times, also before run()) and every
// worker has been joined, within about a second: waits end, views in
// flight are given up, connections are closed. The source must outlive the
// server.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "page.h"
#include "serve/listen_address.h"
#include "trend/trend_source.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tidemark::trend::serve {

class Connection;
class ConnectionGate;

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8640;                         // 0: a free port
  std::vector<std::string> allowed_hosts;  // more names a request's Host may give (--allow-host)
  size_t workers = 8;
  size_t max_connections = 512;
  size_t max_header_lines = 100;
  size_t max_header_bytes = 32 * 1024;
  std::chrono::seconds read_timeout{5};
  std::chrono::seconds write_timeout{30};
  std::chrono::seconds answer_timeout{60};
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

  /// Listens: nothing, or why not (ListenFailure::not_ours: the address is
  /// none of this machine's).
  std::optional<ListenFailure> try_bind();
  /// The port bound (the free one chosen for port 0); valid after try_bind.
  int port() const { return port_; }
  /// Serves until stop(). Call once, after a successful try_bind.
  void run();
  /// Ends run() within about a second. Any thread, any time after try_bind
  /// (or before it).
  void stop();

 private:
  class Http;
  class Pool;

  void routes();
  void answer_trend(const httplib::Request& req, httplib::Response& res);
  void serve(std::unique_ptr<Connection> c);
  bool host_allowed(const std::string& host) const;
  void send(httplib::Response& res, const std::string& body, const char* type) const;

  TrendSource& source_;
  const ServerOptions options_;
  const std::string page_;
  const std::string page_br_;
  const std::string page_gzip_;
  std::vector<std::string> names_;  // the Host names answered, lower case
  std::unique_ptr<Http> http_;
  std::atomic<bool> stopping_{false};
  int port_ = -1;
  std::unique_ptr<ConnectionGate> gate_;
  std::unique_ptr<Pool> pool_;  // after gate_: its workers are joined before the gate goes
};

}  // namespace tidemark::trend::serve
