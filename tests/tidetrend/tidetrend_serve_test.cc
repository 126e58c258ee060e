// tidetrend --serve: the real program over a small history (the page, the
// API and its refusals, bounds, timeouts, signals, the default address),
// and the server in this process over a source that a test controls
// (cancellation, a failing source, few workers for many clients).

#include <arpa/inet.h>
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
  static const std::regex signal(R"re(\{"name":"([^"]*)",[^\n]*?"records":(\d+),"reduced":(true|false),"(buckets|spans)":\[(.*)\]\})re");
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
  void send(const std::string& s) { EXPECT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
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
      {"since=1714557600&until=1714558860",
       {"--since", "2024-05-01 10:00:00", "--until", "2024-05-01 10:21:00"}},
      {"since=1714557900&until=1714558320&points=1000&key=IORSH_AI_1&key=MEMSH_*",
       {"--since", "2024-05-01 10:05:00", "--until", "2024-05-01 10:12:00", "--points", "1000", "--key",
        "IORSH_AI_1", "--key", "MEMSH_*"}},
      {"since=1714558500&until=1714558502", {"--since", "2024-05-01T10:15:00", "--until", "2024-05-01T10:15:02"}},
      {"since=1714557900&until=1714558318&points=40&key=IORSH_AI_1&key=MEMSH_*",
       {"--since", "2024-05-01 10:05:00", "--until", "2024-05-01 10:11:58", "--points", "40", "--key",
        "IORSH_AI_1", "--key", "MEMSH_*"},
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
    ASSERT_TRUE(answer->body.ends_with(newest)) << answer->body.substr(answer->body.size() - std::min<size_t>(200, answer->body.size()));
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
  const std::string long_key(257, 'A');
  std::string many_keys;
  for (int i = 0; i < 101; ++i) many_keys += "&key=IORSH_AI_1";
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
  partial.send("GET /api/signals HTTP/1.1\r\nHost: x\r\n");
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
  explicit InProcess(size_t workers = 8, size_t queued = 64) {
    trend::serve::ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.workers = workers;
    o.queued = queued;
    server_ = std::make_unique<trend::serve::TrendServer>(source, o);
    EXPECT_EQ(server_->try_bind(), std::nullopt);
    thread_ = std::make_unique<Thread>("server", [this] { server_->run(); });
  }
  ~InProcess() {
    server_->stop();
    EXPECT_TRUE(thread_->join());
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
    c.send("GET /api/trend?since=1&until=2&points=9 HTTP/1.1\r\nHost: x\r\n\r\n");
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
  InProcess server(2, 2);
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

}  // namespace
}  // namespace tidemark::testing
