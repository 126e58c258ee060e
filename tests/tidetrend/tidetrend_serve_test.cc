// tidetrend --serve: the real program over a small history (the page, the
// API and its refusals, bounds, timeouts, signals, the default address),
// and the server in this process over a source that a test controls
// (cancellation, a failing source, few workers for many clients).

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>

#include "logging/thread.h"
#include "serve/server.h"
#include "support/history.h"
#include "support/process.h"
#include "support/text.h"

namespace tidemark::testing {
namespace {

using namespace std::chrono_literals;

constexpr double k1000 = 1714557600.0;  // 2024-05-01T10:00:00 UTC

Record header(double t) {
  return HeaderRecord{"header", t, {"IORSH_AI_1", "IORSH_DI_1", "MEMSH_G_Operation"}, {"IORSH_AI_1"}};
}

Record value(double t, int32_t v, const std::string& k) { return value_at(t, v, k); }

/// Two files of ten minutes each, a minute apart: a range signal every
/// second, two value signals changing every few seconds.
void write_history(const std::string& dir) {
  std::filesystem::create_directories(dir);
  for (int f = 0; f < 2; ++f) {
    const double t0 = k1000 + f * 660;
    std::vector<Record> records{header(t0)};
    for (int i = 0; i < 600; ++i) {
      const double t = t0 + i + 0.5;
      records.push_back(range_at(t, i % 17, i % 17 + 2, "IORSH_AI_1"));
      if (i % 7 == 0) records.push_back(value(t, (i / 7) % 2, "IORSH_DI_1"));
      if (i % 11 == 0) records.push_back(value(t, i, "MEMSH_G_Operation"));
    }
    records.push_back(footer_at(t0 + 600));
    const std::string name = f == 0 ? "signals.20240501100000.msgpack.xz" : "signals.20240501101100.msgpack.xz";
    write_history_file(dir + "/" + name, records);
  }
}

/// The port of the "serving on http://HOST:PORT/" line in `err`, once there.
std::optional<int> served_port(const std::string& err) {
  const size_t at = err.find("serving on http://");
  if (at == std::string::npos) return std::nullopt;
  const size_t end = err.find("/\n", at);
  if (end == std::string::npos) return std::nullopt;
  const size_t colon = err.rfind(':', end);
  return std::stoi(err.substr(colon + 1, end - colon - 1));
}

/// The JSON a static page embeds.
std::string embedded_json(const std::string& page) {
  const std::string open = "<script type=\"application/json\" id=\"trend-data\">";
  const size_t from = page.find(open);
  EXPECT_NE(from, std::string::npos);
  const size_t to = page.find("</script>", from);
  return page.substr(from + open.size(), to - from - open.size());
}

/// What a trend's JSON says of each signal: its records and the least and
/// greatest value of its buckets ([cell, min, mid, max, records]) or spans
/// ([t0, t1, min, mean, max]), however the window was divided.
struct Envelope {
  std::string records;
  double min = 1e300;
  double max = -1e300;
  bool operator==(const Envelope&) const = default;
};
std::map<std::string, Envelope> envelopes(const std::string& json) {
  std::map<std::string, Envelope> out;
  static const std::regex signal(
      R"re(\{"name":"([^"]*)",[^\n]*?"records":(\d+),"reduced":(true|false),"(buckets|spans)":\[(.*)\]\})re");
  static const std::regex row(R"(\[([^\[\]]*)\])");
  for (const auto& line : split(json, '\n')) {
    std::smatch m;
    if (!std::regex_search(line, m, signal)) continue;
    Envelope& e = out[m[1]];
    e.records = m[2];
    const std::string rows = m[5];
    for (std::sregex_iterator it(rows.begin(), rows.end(), row), end; it != end; ++it) {
      const auto v = split((*it)[1], ',');
      const bool buckets = m[4] == "buckets";
      e.min = std::min(e.min, std::stod(v[buckets ? 1 : 2]));
      e.max = std::max(e.max, std::stod(v[buckets ? 3 : 4]));
    }
  }
  return out;
}

/// A server process on a free port of 127.0.0.1 over a written history.
class Served {
 public:
  explicit Served(std::vector<std::string> extra = {}) {
    write_history(root_.history_dir());
    std::vector<std::string> args{"--serve", "--listen", "127.0.0.1:0", "--log-level", "debug"};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<Process>(root_.command("tidetrend", args));
    EXPECT_TRUE(wait_until([&] { return served_port(process_->err()).has_value() || !process_->running(); }))
        << process_->err();
    port_ = served_port(process_->err()).value_or(0);
  }

  QelboxRoot& root() { return root_; }
  Process& process() { return *process_; }
  int port() const { return port_; }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return c;
  }

 private:
  QelboxRoot root_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

/// A socket connected to 127.0.0.1:`port`, closed at the end.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawConnection() { close(); }
  int fd() const { return fd_; }
  void send(const std::string& s) { EXPECT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  /// Sends what it can of `s` (the server may close meanwhile): the bytes sent.
  size_t send_some(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      const ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }
  /// Everything the server sends until it closes the connection (at most `limit`).
  std::string read_to_end(std::chrono::milliseconds limit = 30s) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 100};
      if (::poll(&p, 1, 100) != 1) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  /// True once the server closed the connection (whatever it sent before).
  bool closed_by_server() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_;
};

/// One request from this thread before clients run on many: httplib's client
/// sets up its function-local statics at its first use, in code that
/// ThreadSanitizer does not see, so that first use must happen before the
/// threads start.
void warm_up_client(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(30, 0);
  const auto r = c.Get("/api/signals");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(TidetrendServe, ServesThePageSignalsAndTheTrendOfTheStaticPage) {
  Served s({"--group", "IORSH_*"});
  ASSERT_GT(s.port(), 0) << s.process().err();
  auto c = s.client();

  const auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(contains(embedded_json(page->body), "\"serve\":true")) << embedded_json(page->body);
  EXPECT_TRUE(contains(embedded_json(page->body), "\"groups\":[\"IORSH_*\"]"));
  EXPECT_TRUE(contains(embedded_json(page->body), "\"since\":null,\"until\":null"));

  const auto head = c.Head("/api/signals");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());

  const auto signals = c.Get("/api/signals");
  ASSERT_TRUE(signals);
  EXPECT_EQ(signals->status, 200);
  EXPECT_EQ(signals->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(signals->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(signals->get_header_value("X-Content-Type-Options"), "nosniff");
  const std::string& body = signals->body;
  EXPECT_TRUE(body.starts_with(
      "{\"signals\":[{\"name\":\"IORSH_AI_1\",\"kind\":\"range\",\"first\":1714557600,\"last\":1714558860},\n"
      "{\"name\":\"IORSH_DI_1\",\"kind\":\"value\",\"first\":1714557600,\"last\":1714558860},\n"
      "{\"name\":\"MEMSH_G_Operation\",\"kind\":\"value\",\"first\":1714557600,\"last\":1714558860}],"
      "\"first\":1714557600,\"last\":1714558860,\"now\":"))
      << body;

  // The same window, points and keys as a static page: the same JSON, but
  // for "serve" and the groups (a static page of the same --group has them),
  // when the view is finer than the summaries of the files (a second). A
  // coarser view is drawn from the summaries, on buckets of whole seconds:
  // the same records and the same least and greatest values.
  struct Case {
    std::string query;
    std::vector<std::string> args;
    bool same_json = true;
  };
  const std::vector<Case> cases{
      {"since=1714557600&until=1714558860", {"--since", "2024-05-01 10:00:00", "--until", "2024-05-01 10:21:00"}},
      {"since=1714557900&until=1714558320&points=1000&key=IORSH_AI_1&key=MEMSH_*",
       {"--since", "2024-05-01 10:05:00", "--until", "2024-05-01 10:12:00", "--points", "1000", "--key", "IORSH_AI_1",
        "--key", "MEMSH_*"}},
      {"since=1714558500&until=1714558502", {"--since", "2024-05-01T10:15:00", "--until", "2024-05-01T10:15:02"}},
      {"since=1714557900&until=1714558318&points=40&key=IORSH_AI_1&key=MEMSH_*",
       {"--since", "2024-05-01 10:05:00", "--until", "2024-05-01 10:11:58", "--points", "40", "--key", "IORSH_AI_1",
        "--key", "MEMSH_*"},
       false},
  };
  for (const auto& k : cases) {
    std::vector<std::string> args = k.args;
    args.insert(args.end(), {"--group", "IORSH_*", "-o", "page.html"});
    const auto r = run(s.root().command("tidetrend", args));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto answer = c.Get("/api/trend?" + k.query);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(answer->get_header_value("Cache-Control"), "no-store");
    const std::string page_json = embedded_json(read_file(s.root() / "page.html"));
    // Beside the page's JSON, the answer ends with the newest record of the history.
    const std::string newest = ",\"newest\":1714558860}";
    ASSERT_TRUE(answer->body.ends_with(newest))
        << answer->body.substr(answer->body.size() - std::min<size_t>(200, answer->body.size()));
    if (k.same_json) {
      EXPECT_EQ(answer->body.substr(0, answer->body.size() - newest.size()) + "}", page_json) << k.query;
      continue;
    }
    // 38 buckets of 11 s: the window's edges are the grid's.
    EXPECT_TRUE(contains(answer->body, "\"points_asked\":40,\"points\":40,\"origin\":1714557900,\"width\":11,"))
        << answer->body;
    const auto served = envelopes(answer->body);
    EXPECT_EQ(served.size(), 2u) << answer->body;
    EXPECT_EQ(served, envelopes(page_json)) << answer->body;
  }
}

TEST(TidetrendServe, RefusesBadRequestsNamingTheParameter) {
  Served s;
  ASSERT_GT(s.port(), 0) << s.process().err();
  auto c = s.client();
  const std::string ok = "since=1714557600&until=1714558860";
  const std::string long_key(129, 'A');
  std::string many_keys;
  for (int i = 0; i < 21; ++i) many_keys += "&key=IORSH_AI_1";
  struct Bad {
    std::string query;
    std::string parameter;
  };
  std::vector<Bad> table{
      {"", "since"},
      {"until=1714558860", "since"},
      {"since=1714557600", "until"},
      {"since=abc&until=1714558860", "since"},
      {"since=1714557600&until=12x", "until"},
      {"since=0x10&until=1714558860", "since"},
      {"since=inf&until=1714558860", "since"},
      {"since=nan&until=1714558860", "since"},
      {"since=1e400&until=1714558860", "since"},
      {"since=+5&until=1714558860", "since"},
      {"since=%201714557600&until=1714558860", "since"},
      {"since=1714557600.&until=1714558860", "since"},
      {"since=&until=1714558860", "since"},
      {"since=-1&until=1714558860", "since"},
      {"since=1714557600&until=4102444801", "until"},
      {"since=1714558860&until=1714557600", "until"},
      {"since=1714557600&until=1714557600", "until"},
      {ok + "&points=0", "points"},
      {ok + "&points=-5", "points"},
      {ok + "&points=20001", "points"},
      {ok + "&points=99999999999999999999999", "points"},
      {ok + "&points=2.5", "points"},
      {ok + "&points=", "points"},
      {ok + "&key=NOPE_*", "key"},
      {ok + "&key=", "key"},
      {ok + "&key=" + long_key, "key"},
      {ok + many_keys, "key"},
      {ok + "&key=%ff", "key"},
      {ok + "&bogus=1", "bogus"},
      {ok + "&Since=1", "Since"},
      {ok + "&since=1714557600", "since"},
      {ok + "&points=10&points=10", "points"},
  };
  // "../", plain and encoded, in every parameter and as a name.
  for (const std::string dots : {"../", "%2e%2e%2f", "..%2F..%2Fetc%2Fpasswd"}) {
    table.push_back({"since=" + dots + "&until=1714558860", "since"});
    table.push_back({"since=1714557600&until=" + dots, "until"});
    table.push_back({ok + "&points=" + dots, "points"});
    table.push_back({ok + "&key=" + dots, "key"});
  }
  table.push_back({ok + "&..%2F=1", "../"});

  for (const auto& bad : table) {
    const auto r = c.Get("/api/trend?" + bad.query);
    ASSERT_TRUE(r) << bad.query;
    EXPECT_EQ(r->status, 400) << bad.query;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << bad.query;
    const std::string shown = bad.query.substr(0, 100) + ": " + r->body.substr(0, 300);
    EXPECT_TRUE(r->body.starts_with("{\"error\":\"")) << shown;
    EXPECT_TRUE(contains(r->body, "\"parameter\":\"" + bad.parameter + "\"}")) << shown;
    EXPECT_EQ(r->body.find('\n'), std::string::npos) << shown;
  }
  // The most the API takes fits the request line, every byte percent-encoded.
  std::string most = "/api/trend?" + ok + "&points=20000";
  for (int i = 0; i < 20; ++i) {
    most += "&key=";
    for (const char ch : "IORSH_AI_1" + std::string(118, '*')) most += fmt::format("%{:02X}", ch);
  }
  const auto largest = c.Get(most);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->status, 200) << most.size() << " " << largest->body.substr(0, 200);
  const auto signals = c.Get("/api/signals?since=1");
  ASSERT_TRUE(signals);
  EXPECT_EQ(signals->status, 400);
  EXPECT_TRUE(contains(signals->body, "\"parameter\":\"since\"")) << signals->body;

  // Paths and methods.
  for (const std::string path : {"/index.html", "/api", "/api/trend/", "/../etc/passwd", "/api/%2e%2e/signals"}) {
    const auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_TRUE(r->body.starts_with("{\"error\":\"no such path")) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  }
  for (const auto& r : {c.Post("/api/trend?" + ok), c.Post("/", "body", "text/plain"), c.Put("/"),
                        c.Delete("/api/signals"), c.Options("/"), c.Patch("/api/trend")}) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);
    EXPECT_TRUE(r->body.starts_with("{\"error\":\"method not allowed")) << r->body;
  }
  // What is no HTTP request at all is a bad request, not a method.
  for (const std::string line : {"hello world", "BREW /pot HTTP/1.1", "GET"}) {
    RawConnection raw(s.port());
    raw.send_some(line + "\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string answer = raw.read_to_end(10s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << line << ": " << answer;
  }
  // Still serving, and nothing was written into the history directory.
  const auto after = s.client().Get("/api/trend?" + ok + "&points=10");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(list_dir(s.root().history_dir()).size(), 2u);
  EXPECT_TRUE(s.process().running());
}

TEST(TidetrendServe, KeyNarrowsWhatIsServed) {
  Served s({"--key", "IORSH_*"});
  ASSERT_GT(s.port(), 0) << s.process().err();
  auto c = s.client();
  const auto signals = c.Get("/api/signals");
  ASSERT_TRUE(signals);
  EXPECT_TRUE(contains(signals->body, "\"IORSH_AI_1\"") && contains(signals->body, "\"IORSH_DI_1\""));
  EXPECT_FALSE(contains(signals->body, "MEMSH")) << signals->body;

  const std::string window = "/api/trend?since=1714557600&until=1714558860&points=10";
  for (const std::string key : {"", "&key=*", "&key=*_1"}) {
    const auto r = c.Get(window + key);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << key;
    EXPECT_TRUE(contains(r->body, "{\"name\":\"IORSH_AI_1\"")) << key;
    EXPECT_FALSE(contains(r->body, "{\"name\":\"MEMSH_G_Operation\"")) << key << ": a signal not served";
  }
  const auto one = c.Get(window + "&key=IORSH_D*");
  ASSERT_TRUE(one);
  EXPECT_TRUE(contains(one->body, "{\"name\":\"IORSH_DI_1\""));
  EXPECT_FALSE(contains(one->body, "{\"name\":\"IORSH_AI_1\""));
  const auto unserved = c.Get(window + "&key=MEMSH_*");
  ASSERT_TRUE(unserved);
  EXPECT_EQ(unserved->status, 400);
  EXPECT_TRUE(contains(unserved->body, "\"parameter\":\"key\"")) << unserved->body;
}

/// Threads of process `pid`.
size_t thread_count(pid_t pid) { return list_dir("/proc/" + std::to_string(pid) + "/task").size(); }

TEST(TidetrendServe, ManyClientsAreAllAnsweredByBoundedThreads) {
  Served s;
  ASSERT_GT(s.port(), 0) << s.process().err();
  constexpr int kClients = 40;
  std::atomic<int> answered{0};
  std::atomic<bool> running{true};
  std::atomic<size_t> most_threads{0};
  std::thread watcher([&] {
    while (running.load()) {
      most_threads.store(std::max(most_threads.load(), thread_count(s.process().pid())));
      std::this_thread::sleep_for(5ms);
    }
  });
  warm_up_client(s.port());
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      auto c = s.client();
      for (int j = 0; j < 3; ++j) {
        const auto r = c.Get(i % 2 ? "/api/signals" : "/api/trend?since=1714557600&until=1714558860&points=100");
        if (r && r->status == 200) ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  running.store(false);
  watcher.join();
  EXPECT_EQ(answered.load(), kClients * 3);
  // Main, the signal thread, the listening thread is main, eight workers,
  // and a reader's read-ahead thread for some of them at most.
  EXPECT_LE(most_threads.load(), 2u + 8u + 8u) << "threads of the server";
}

TEST(TidetrendServe, SlowClientsAreDroppedWhileOthersAreServed) {
  Served s;
  ASSERT_GT(s.port(), 0) << s.process().err();
  RawConnection silent(s.port());
  RawConnection partial(s.port());
  partial.send("GET /api/signals HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  auto c = s.client();
  const auto r = c.Get("/api/signals");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(wait_until([&] { return silent.closed_by_server(); }, 30s)) << "a connection that sends nothing";
  EXPECT_TRUE(wait_until([&] { return partial.closed_by_server(); }, 30s)) << "a request never finished";
  EXPECT_TRUE(s.process().running());
}

TEST(TidetrendServe, SignalsEndTheServerWithStatusZero) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    Served s;
    ASSERT_GT(s.port(), 0) << s.process().err();
    RawConnection idle(s.port());  // an open connection does not hold it up
    ASSERT_TRUE(s.client().Get("/api/signals"));
    s.process().signal(sig);
    EXPECT_EQ(s.process().wait(30s), 0) << strsignal(sig) << "\n" << s.process().err();
    EXPECT_TRUE(contains(s.process().err(), "server stopped")) << s.process().err();
  }
}

TEST(TidetrendServe, CommandLine) {
  QelboxRoot root;
  const auto help = run(root.command("tidetrend", {"--help"}));
  EXPECT_EQ(help.status, 0);
  const size_t local = help.out.find("--local");
  const size_t serve = help.out.find("--serve");
  const size_t listen = help.out.find("--listen");
  const size_t cache = help.out.find("--cache-mb");
  EXPECT_TRUE(local < serve && serve < listen && listen < cache) << help.out;
  EXPECT_TRUE(contains(help.out, "127.0.0.1:8640")) << help.out;
  EXPECT_TRUE(contains(help.out, "Default: 512")) << help.out;

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--serve", "-o", "x.html"},
           {"--serve", "--listen", "127.0.0.1"},
           {"--serve", "--listen", "127.0.0.1:"},
           {"--serve", "--listen", "127.0.0.1:65536"},
           {"--serve", "--listen", "127.0.0.1:-1"},
           {"--serve", "--listen", "127.0.0.1:80x"},
           {"--serve", "--listen", "1.2.3:80"},
           {"--serve", "--listen", "example.com:80"},
           {"--serve", "--listen", "::1:80"},
           {"--serve", "--listen", "[::1]"},
           {"--serve", "--listen", "[nonsense]:80"},
           {"--serve", "--listen", ":8640"},
           {"--serve", "--cache-mb", "15"},
           {"--serve", "--cache-mb", "x"},
           {"--listen", "127.0.0.1:0"},
           {"--cache-mb", "64"},
       }) {
    const auto r = run(root.command("tidetrend", args));
    EXPECT_EQ(r.status, 2) << args[1] << " " << (args.size() > 2 ? args[2] : "") << "\n" << r.err;
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_FALSE(exists(root / "x.html"));
  EXPECT_FALSE(exists(root / "trend.html"));
}

TEST(TidetrendServe, ListensOnIpv6AndLocalhostWhenAsked) {
  for (const std::string listen : {"[::1]:0", "localhost:0"}) {
    QelboxRoot root;
    Process p(root.command("tidetrend", {"--serve", "--listen", listen}));
    ASSERT_TRUE(wait_until([&] { return served_port(p.err()).has_value() || !p.running(); })) << p.err();
    if (!p.running()) {
      EXPECT_TRUE(contains(p.err(), "cannot listen on")) << p.err();
      GTEST_SKIP() << listen << ": " << p.err();
    }
    EXPECT_TRUE(contains(p.err(), listen == "[::1]:0" ? "serving on http://[::1]:" : "serving on http://localhost:"))
        << p.err();
    httplib::Client c(listen == "[::1]:0" ? "::1" : "localhost", *served_port(p.err()));
    const auto r = c.Get("/api/signals");
    ASSERT_TRUE(r) << listen;
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(contains(r->body, "\"signals\":[]")) << r->body;
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(30s), 0);
  }
}

/// True when a listening TCP socket of /proc/net/`table` is on `port`;
/// `address` gets its address as the table gives it (hex).
bool listening_on(const std::string& table, int port, std::string& address) {
  std::ifstream in("/proc/net/" + table);
  std::string line;
  char hex_port[8];
  std::snprintf(hex_port, sizeof hex_port, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state;
    fields >> sl >> local >> remote >> state;
    if (state == "0A" && local.ends_with(hex_port)) {
      address = local.substr(0, local.size() - 5);
      return true;
    }
  }
  return false;
}

TEST(TidetrendServe, ListensOnLoopbackOnlyByDefault) {
  std::string address;
  if (listening_on("tcp", 8640, address) || listening_on("tcp6", 8640, address)) {
    GTEST_SKIP() << "port 8640 is taken on this machine";
  }
  QelboxRoot root;
  Process p(root.command("tidetrend", {"--serve"}));
  ASSERT_TRUE(wait_until([&] { return served_port(p.err()).has_value() || !p.running(); })) << p.err();
  if (!p.running()) GTEST_SKIP() << "port 8640 was taken meanwhile: " << p.err();
  EXPECT_TRUE(contains(p.err(), "serving on http://127.0.0.1:8640/")) << p.err();
  ASSERT_TRUE(listening_on("tcp", 8640, address));
  EXPECT_EQ(address, "0100007F") << "127.0.0.1, and not any address";
  EXPECT_FALSE(listening_on("tcp6", 8640, address));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(30s), 0);
}

// The server in this process, over a source that the test controls.

class ControlledSource final : public trend::serve::TrendSource {
 public:
  trend::serve::Catalogue signals() override {
    trend::serve::Catalogue c;
    c.signals.push_back({"A", trend::SignalSeries::Kind::Value, 1, 2});
    c.first = 1;
    c.last = 2;
    return c;
  }

  std::optional<trend::serve::TrendAnswer> trend(const trend::serve::TrendQuery& query,
                                                 const trend::serve::Cancelled& cancelled) override {
    if (query.points == 7) throw std::runtime_error("the disk is on fire");
    if (query.points == 9) {
      started.store(true);
      // Waits for the client to go away, as a long read would.
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < deadline) {
        if (cancelled()) {
          saw_cancel.store(true);
          return std::nullopt;
        }
        std::this_thread::sleep_for(1ms);
      }
      return std::nullopt;
    }
    if (query.points == 11) std::this_thread::sleep_for(50ms);
    return trend::serve::TrendAnswer{};
  }

  std::atomic<bool> started{false};
  std::atomic<bool> saw_cancel{false};
};

/// The server on a free port, running on a thread of its own until the end.
class InProcess {
 public:
  explicit InProcess(size_t workers = 8, const std::function<void(trend::serve::ServerOptions&)>& adjust = {}) {
    trend::serve::ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.workers = workers;
    if (adjust) adjust(o);
    server_ = std::make_unique<trend::serve::TrendServer>(source, o);
    EXPECT_EQ(server_->try_bind(), std::nullopt);
    thread_ = std::make_unique<Thread>("server", [this] { server_->run(); });
  }
  ~InProcess() { stop(); }
  void stop() {
    if (!thread_) return;
    server_->stop();
    EXPECT_TRUE(thread_->join());
    thread_.reset();
  }
  int port() const { return server_->port(); }

  ControlledSource source;

 private:
  std::unique_ptr<trend::serve::TrendServer> server_;
  std::unique_ptr<Thread> thread_;
};

TEST(TrendServer, AClientThatGoesAwayCancelsItsRequest) {
  InProcess server;
  {
    RawConnection c(server.port());
    c.send("GET /api/trend?since=1&until=2&points=9 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(wait_until([&] { return server.source.started.load(); }));
    EXPECT_FALSE(server.source.saw_cancel.load());
  }
  EXPECT_TRUE(wait_until([&] { return server.source.saw_cancel.load(); }, 20s));
}

TEST(TrendServer, AFailingSourceIsAServerErrorAndTheServerGoesOn) {
  InProcess server;
  httplib::Client c("127.0.0.1", server.port());
  const auto failed = c.Get("/api/trend?since=1&until=2&points=7");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, R"({"error":"the server failed to answer: the disk is on fire"})");
  const auto ok = c.Get("/api/trend?since=1&until=2&points=10");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST(TrendServer, TwoWorkersAnswerManyClients) {
  InProcess server(2);
  warm_up_client(server.port());
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 24; ++i) {
    clients.emplace_back([&] {
      httplib::Client c("127.0.0.1", server.port());
      c.set_read_timeout(60, 0);
      c.set_connection_timeout(60, 0);
      const auto r = c.Get("/api/trend?since=1&until=2&points=11");
      if (r && r->status == 200) ++answered;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), 24);
}

namespace hostile {

/// The status codes of the answers in `text`, in order.
std::vector<int> statuses(const std::string& text) {
  std::vector<int> out;
  static const std::regex line(R"(HTTP/1\.1 (\d{3}) )");
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    out.push_back(std::stoi((*it)[1]));
  }
  return out;
}

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

const std::string kSignals = "GET /api/signals HTTP/1.1\r\nHost: 127.0.0.1\r\n";

}  // namespace hostile

// Clients that send their request a byte at a time hold no worker: a normal
// request is answered while they still drip, and each is closed at its
// deadline (the request must arrive in full within 5 s).
TEST(TrendServer, DrippingClientsHoldNoWorker) {
  for (const size_t drippers : {size_t{8}, size_t{200}}) {
    SCOPED_TRACE(drippers);
    InProcess server;
    warm_up_client(server.port());
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (size_t i = 0; i < drippers; ++i) {
      slow.push_back(std::make_unique<RawConnection>(server.port()));
      slow.back()->send("G");
    }
    std::atomic<bool> dripping{true};
    Thread drip("drip", [&] {
      while (dripping.load()) {
        for (auto& c : slow) c->send_some("E");
        std::this_thread::sleep_for(300ms);
      }
    });
    httplib::Client c("127.0.0.1", server.port());
    c.set_read_timeout(30, 0);
    const auto r = c.Get("/api/signals");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    size_t open_when_answered = 0;
    for (auto& s : slow) open_when_answered += s->closed_by_server() ? 0 : 1;
    EXPECT_EQ(open_when_answered, drippers) << "the answer came only after dripping clients were closed";
    EXPECT_TRUE(wait_until(
        [&] {
          for (auto& s : slow) {
            if (!s->closed_by_server()) return false;
          }
          return true;
        },
        30s))
        << "a dripping client was kept past its deadline";
    dripping.store(false);
    EXPECT_TRUE(drip.join());
  }
}

// Heads are bounded: more than 100 header lines or 32 KB get 431 and the
// connection is closed; a flood of header lines costs the server no memory
// beyond that.
TEST(TrendServer, LargeHeadsAreRefused) {
  InProcess server;
  struct Case {
    const char* what;
    size_t lines;
    size_t line_bytes;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"100 header lines", 98, 10, 200}, {"101 header lines", 99, 10, 431}, {"a 40 KB header", 0, 40000, 431}}) {
    SCOPED_TRACE(c.what);
    RawConnection raw(server.port());
    std::string head = hostile::kSignals;
    for (size_t i = 0; i < c.lines; ++i)
      head += "X-" + std::to_string(i) + ": " + std::string(c.line_bytes, 'a') + "\r\n";
    if (c.lines == 0) head += "X-Big: " + std::string(c.line_bytes, 'a') + "\r\n";
    raw.send_some(head + "Connection: close\r\n\r\n");
    const std::string answer = raw.read_to_end();
    EXPECT_EQ(hostile::statuses(answer), std::vector<int>{c.status}) << answer.substr(0, 300);
  }

  const size_t before = hostile::resident_bytes();
  RawConnection flood(server.port());
  std::string lines = hostile::kSignals;
  while (lines.size() < (1u << 20)) lines += "X-Flood: " + std::string(60, 'f') + "\r\n";
  size_t sent = 0;
  for (int i = 0; i < 160 && flood.send_some(lines) == lines.size(); ++i) sent += lines.size();
  const std::string answer = flood.read_to_end(10s);
  EXPECT_LT(sent, 160u * lines.size()) << "the server read 160 MB of header lines";
  EXPECT_TRUE(answer.empty() || hostile::statuses(answer) == std::vector<int>{431}) << answer.substr(0, 300);
  EXPECT_LT(hostile::resident_bytes(), before + (16u << 20)) << "memory grew by the flood";
  const auto r = httplib::Client("127.0.0.1", server.port()).Get("/api/signals");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// A GET or HEAD with a body is refused and its connection closed: the body
// is never read as a request of its own. Requests sent together are each
// answered, in order.
TEST(TrendServer, BodiesAreRefusedAndPipelinedRequestsAnswered) {
  InProcess server;
  const std::string hidden = "GET /api/trend?since=1&until=2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (const std::string& framing : std::vector<std::string>{
           "Content-Length: " + std::to_string(hidden.size()) + "\r\n", "Transfer-Encoding: chunked\r\n"}) {
    for (const std::string method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method + " " + framing);
      RawConnection raw(server.port());
      std::string request = method + " /api/signals HTTP/1.1\r\nHost: 127.0.0.1\r\n" + framing + "\r\n";
      request +=
          framing.starts_with("Transfer") ? fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", hidden.size(), hidden) : hidden;
      raw.send_some(request);
      const std::string answer = raw.read_to_end();
      EXPECT_EQ(hostile::statuses(answer), std::vector<int>{413}) << answer;
      EXPECT_TRUE(contains(answer, "Connection: close")) << answer;
    }
  }

  RawConnection raw(server.port());
  raw.send_some(hostile::kSignals + "\r\n" +
                "GET /api/trend?since=1&until=2&points=10 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" +
                "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const std::string answer = raw.read_to_end();
  EXPECT_EQ(hostile::statuses(answer), (std::vector<int>{200, 200, 404})) << answer;
  const size_t signals = answer.find("{\"signals\":");
  const size_t trend = answer.find("\"signals\":[", signals + 1);
  EXPECT_TRUE(signals != std::string::npos && trend != std::string::npos && signals < trend) << answer;

  // A client that sends its request and then shuts its side is answered.
  RawConnection half(server.port());
  half.send_some(hostile::kSignals + "\r\n");
  ::shutdown(half.fd(), SHUT_WR);
  EXPECT_EQ(hostile::statuses(half.read_to_end(10s)), std::vector<int>{200});
}

// Only this machine's names are served: a page that rebinds a name of its
// own to 127.0.0.1 gets 421; a name given with --allow-host is served.
TEST(TrendServer, ForeignHostsAreRefused) {
  InProcess server(8, [](trend::serve::ServerOptions& o) { o.allowed_hosts = {"plant-pc", "[fd00::7]"}; });
  struct Case {
    std::string host;  // empty: no Host at all
    int status;
  };
  const std::string port = std::to_string(server.port());
  for (const Case& c : std::vector<Case>{{"127.0.0.1:" + port, 200},
                                         {"localhost:" + port, 200},
                                         {"LOCALHOST", 200},
                                         {"[::1]:" + port, 200},
                                         {"localhost:9000", 200},  // through a tunnel's own port
                                         {"plant-pc:" + port, 200},
                                         {"Plant-PC", 200},
                                         {"[fd00::7]:8640", 200},
                                         {"attacker.example:" + port, 421},
                                         {"attacker.example", 421},
                                         {"127.0.0.1.attacker.example", 421},
                                         {"localhost:80x", 421},
                                         {"[::1", 421},
                                         {"", 400}}) {
    SCOPED_TRACE(c.host);
    RawConnection raw(server.port());
    raw.send_some("GET /api/signals HTTP/1.1\r\n" + (c.host.empty() ? "" : "Host: " + c.host + "\r\n") +
                  "Connection: close\r\n\r\n");
    const std::string answer = raw.read_to_end();
    EXPECT_EQ(hostile::statuses(answer), std::vector<int>{c.status}) << answer;
    if (c.status == 421) {
      EXPECT_TRUE(contains(answer, "{\"error\":\"this server answers to")) << answer;
    }
  }
}

// A stop ends every wait at once: a view in flight is given up and a
// dripping client is closed; and a view that takes longer than its bound
// is given up with 503.
TEST(TrendServer, StopsPromptlyAndBoundsAView) {
  {
    InProcess server;
    RawConnection drip(server.port());
    drip.send("GET /api/signals HTTP/1.1\r\n");
    RawConnection view(server.port());
    view.send("GET /api/trend?since=1&until=2&points=9 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(wait_until([&] { return server.source.started.load(); }));
    server.stop();  // the source would wait 30 s for its client
    EXPECT_TRUE(server.source.saw_cancel.load());
    EXPECT_TRUE(drip.closed_by_server());
    EXPECT_TRUE(contains(view.read_to_end(5s), "the server is stopping"));
  }
  InProcess bounded(8, [](trend::serve::ServerOptions& o) { o.answer_timeout = 1s; });
  httplib::Client c("127.0.0.1", bounded.port());
  c.set_read_timeout(30, 0);
  const auto r = c.Get("/api/trend?since=1&until=2&points=9");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_TRUE(contains(r->body, "the view took longer than 1 s")) << r->body;
}

// Answers are compressed when the client accepts it, and read back whole.
TEST(TidetrendServe, CompressesForABrowser) {
  Served s;
  ASSERT_GT(s.port(), 0) << s.process().err();
  const std::string trend = "/api/trend?since=1714557600&until=1714558860&points=500";
  for (const std::string path : {"/", "/api/signals", trend.c_str()}) {
    auto plain = s.client();
    const auto want = plain.Get(path);
    ASSERT_TRUE(want);
    for (const std::string accept : {"gzip, deflate, br", "gzip", "br;q=0, gzip", "identity"}) {
      SCOPED_TRACE(path + " " + accept);
      RawConnection raw(s.port());
      raw.send_some("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: " + accept +
                    "\r\nConnection: close\r\n\r\n");
      const std::string answer = raw.read_to_end();
      const std::string expected = accept == "identity" || want->body.size() < 1024 ? ""
                                   : accept.starts_with("gzip, deflate, br")        ? "br"
                                                                                    : "gzip";
      EXPECT_EQ(contains(answer, "Content-Encoding: " + expected + "\r\n"), !expected.empty()) << answer.substr(0, 400);
      // httplib's client decodes what it accepts.
      httplib::Client c("127.0.0.1", s.port());
      c.set_read_timeout(30, 0);
      c.set_decompress(true);
      const auto got = c.Get(path, {{"Accept-Encoding", accept}});
      ASSERT_TRUE(got);
      if (path != "/api/signals") {  // its "now" moves
        EXPECT_EQ(got->body, want->body);
      }
    }
  }
}

// A history directory that vanishes is said, once, and in /api/signals, and
// so is its return.
TEST(TidetrendServe, AVanishedHistoryIsSaid) {
  Served s;
  ASSERT_GT(s.port(), 0) << s.process().err();
  auto c = s.client();
  const auto before = c.Get("/api/signals");
  ASSERT_TRUE(before);
  EXPECT_FALSE(contains(before->body, "\"unreadable\"")) << before->body;
  const std::string dir = s.root().history_dir();
  std::filesystem::rename(dir, dir + ".away");
  for (int i = 0; i < 3; ++i) {
    const auto gone = c.Get("/api/signals");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 200);
    EXPECT_TRUE(contains(
        gone->body, "\"unreadable\":\"the history directory \\\"" + dir + "\\\" does not exist: is QELBOX_ROOT set"))
        << gone->body;
  }
  EXPECT_EQ(count(s.process().err(), "[WARN] the history directory \"" + dir + "\" does not exist"), 1u)
      << s.process().err();
  std::filesystem::rename(dir + ".away", dir);
  const auto back = c.Get("/api/signals");
  ASSERT_TRUE(back);
  EXPECT_FALSE(contains(back->body, "\"unreadable\"")) << back->body;
  EXPECT_TRUE(contains(back->body, "IORSH_AI_1")) << back->body;
  EXPECT_TRUE(contains(s.process().err(), "can be listed again")) << s.process().err();
}

// One server per port: a second one on a port in use ends at once with an
// Error naming it (101); an address that is not this machine's is a usage
// error (2).
TEST(TidetrendServe, ASecondServerOnThePortEnds) {
  Served first;
  ASSERT_GT(first.port(), 0) << first.process().err();
  QelboxRoot root;
  const std::string listen = "127.0.0.1:" + std::to_string(first.port());
  const auto second = run(root.command("tidetrend", {"--serve", "--listen", listen}));
  EXPECT_EQ(second.status, 101) << second.err;
  EXPECT_TRUE(contains(second.err, "cannot listen on http://" + listen + "/: the port is taken")) << second.err;
  const auto foreign = run(root.command("tidetrend", {"--serve", "--listen", "192.0.2.7:0"}));
  EXPECT_EQ(foreign.status, 2) << foreign.err;
  EXPECT_TRUE(contains(foreign.err, "the address is not this machine's")) << foreign.err;
  EXPECT_TRUE(first.process().running());
  for (const std::string bad : {"", "a b", "name:80", "[::1", "-x", "a/b"}) {
    EXPECT_EQ(run(root.command("tidetrend", {"--serve", "--allow-host", bad})).status, 2) << bad;
  }
}

// SIGTERM ends the server within about a second with a client that drips.
TEST(TidetrendServe, SigtermDoesNotWaitForADrippingClient) {
  Served s;
  ASSERT_GT(s.port(), 0) << s.process().err();
  RawConnection drip(s.port());
  drip.send("GET /api/signals HTTP/1.1\r\n");
  std::atomic<bool> dripping{true};
  Thread t("drip", [&] {
    while (dripping.load()) {
      drip.send_some("X");
      std::this_thread::sleep_for(200ms);
    }
  });
  std::this_thread::sleep_for(500ms);
  s.process().signal(SIGTERM);
  EXPECT_EQ(s.process().wait(10s), 0) << s.process().err();
  dripping.store(false);
  EXPECT_TRUE(t.join());
}

}  // namespace
}  // namespace tidemark::testing
