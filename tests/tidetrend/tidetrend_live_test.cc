// The served trend page in a real browser: the recorder writes a history
// beside the simulator, `tidetrend --serve` serves it, and Debian's
// chromium (headless), driven through the DevTools protocol
// (page_driver.py), uses the page as an operator does: it opens live,
// shows a record written after it loaded, zooms to 5 s and gets every
// sample of them, follows across a rotation, takes a preset, and a link
// opens the view it was copied from. What the page drew is checked
// against the records tidescan prints for the same seconds.
// Screenshots: build/tidetrend-live-*.png.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/text.h"

namespace tidemark::testing {
namespace {

using namespace std::chrono_literals;

const char* const kChromium = "/usr/bin/chromium";

double number(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

std::string fmt_time(double t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", t);
  return buf;
}

double wall_now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

/// "YYYY-MM-DD HH:MM:SS" (UTC) of whole seconds since 1970, as tidescan takes it.
std::string utc_text(double t) {
  const time_t s = static_cast<time_t>(t);
  struct tm tm {};
  gmtime_r(&s, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

/// The page's helpers for the steps (a page loaded again needs them again).
const char* const kHelpers = R"JS(
window.__t = {
  chart: function (name) {
    return tidetrend.charts.filter(function (c) {
      return c.pens.length === 1 && c.pens[0].sig.name === name; })[0];
  },
  at: function (name, t0, t1) {
    var c = __t.chart(name), r = c.div.getBoundingClientRect(), y = r.top + r.height / 2;
    return [r.left + c.g.toDomXCoord(t0 * 1000), y, r.left + c.g.toDomXCoord(t1 * 1000), y];
  },
  live: function () { return document.getElementById('live').textContent; },
  fetched: function () {
    var v = tidetrend.view(), d = tidetrend.data;
    return tidetrend.live.answers > 0 && Math.abs(d.since * 1000 - v[0]) < 1 && Math.abs(d.until * 1000 - v[1]) < 1;
  },
  span: function () { return tidetrend.data.until - tidetrend.data.since; },
  times: function (s) {
    return s.reduced ? [] : s.spans.map(function (p) { return s.kind === 'range' ? p[1] : p[0]; });
  },
  newest: function () {
    var best = [null, 0];
    tidetrend.data.signals.forEach(function (s) {
      __t.times(s).forEach(function (t) { if (t > best[1]) best = [s.name, t]; });
    });
    return best;
  },
  records: function () {
    var d = tidetrend.data;
    return [d.since, d.until, d.files.length].join(' ') + '|' + d.signals.map(function (s) {
      var times = s.reduced ? ['reduced'] : __t.times(s);
      return [s.name, s.kind, s.records].concat(times).join(' ');
    }).join('|');
  },
  state: function () {
    var v = tidetrend.view();
    return [v[0] / 1000, v[1] / 1000, __t.live() || '-', tidetrend.live.following(),
            document.getElementById('filter').value || '-', document.getElementById('utc').checked,
            tidetrend.charts[0].pens.map(function (p) { return p.sig.name; }).join(','),
            document.querySelectorAll('section.signal:not(.hidden)').length].join(' ');
  }
};
'ok'
)JS";

/// The steps of a driver run, written as JSON.
class Steps {
 public:
  Steps& raw(const std::string& json) {
    text_ += (text_.empty() ? "[\n" : ",\n") + json;
    return *this;
  }
  Steps& eval(const std::string& name, const std::string& expr) {
    return raw("{\"name\": " + quote(name) + ", \"eval\": " + quote(expr) + "}");
  }
  Steps& wait(const std::string& name, const std::string& expr, int seconds = 60) {
    return raw("{\"name\": " + quote(name) + ", \"wait\": " + quote(expr) + ", \"timeout\": " +
               std::to_string(seconds) + "}");
  }
  Steps& load(const std::string& url) {
    raw("{\"navigate\": " + quote(url) + "}");
    return eval("helpers", kHelpers);
  }
  std::string json() const { return text_ + "\n]\n"; }

  static std::string quote(const std::string& s) {
    std::string q = "\"";
    for (const char ch : s) {
      if (ch == '"' || ch == '\\') q.push_back('\\');
      q += ch == '\n' ? std::string(" ") : std::string(1, ch);
    }
    return q + "\"";
  }

 private:
  std::string text_;
};

/// The driver's output: the value printed for each named step.
std::multimap<std::string, std::string> drive(const std::string& dir, const std::string& url, const Steps& steps) {
  write_file(dir + "/steps.json", steps.json());
  TempDir profile;
  Command c;
  c.argv = {"/usr/bin/python3", TIDETREND_PAGE_DRIVER, kChromium, profile.path(), url, dir + "/steps.json"};
  c.env = {{"TZ", "UTC"}};
  Process driver(c);
  EXPECT_EQ(driver.wait(600s), 0) << driver.err();
  std::multimap<std::string, std::string> out;
  for (const auto& line : lines(driver.out())) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) out.emplace(line.substr(0, tab), line.substr(tab + 1));
  }
  return out;
}

/// What one answer drawn on the page held: its window, the number of
/// files it came from, and each signal's record times (a range record
/// ends its span, a value record starts it).
struct Drawn {
  double since = 0, until = 0;
  size_t files = 0;
  struct Signal {
    std::string kind;
    bool reduced = false;
    std::vector<double> times;
  };
  std::map<std::string, Signal> signals;
};

Drawn parse_drawn(const std::string& text) {
  Drawn d;
  const auto parts = split(text, '|');
  if (parts.empty()) return d;
  const auto head = split(parts[0], ' ');
  if (head.size() == 3) {
    d.since = number(head[0]);
    d.until = number(head[1]);
    d.files = static_cast<size_t>(number(head[2]));
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    const auto words = split(parts[i], ' ');
    if (words.size() < 3) continue;
    auto& s = d.signals[words[0]];
    s.kind = words[1];
    for (size_t k = 3; k < words.size(); ++k) {
      if (words[k] == "reduced") s.reduced = true;
      else s.times.push_back(number(words[k]));
    }
  }
  return d;
}

/// The record times tidescan prints for [from, until) (whole seconds), by signal.
std::map<std::string, std::vector<double>> scanned(const QelboxRoot& root, double from, double until,
                                                   std::vector<double>* headers = nullptr) {
  const auto r = run(root.command("tidescan", {"--whole-window", "--since", utc_text(from), "--until", utc_text(until)}));
  EXPECT_EQ(r.status, 0) << r.err;
  const std::regex time_re(R"re("t":([-+0-9.eE]+))re"), key_re(R"re("k":"([^"]+)")re"),
      type_re(R"re("type":"([a-z_]+)")re");
  std::map<std::string, std::vector<double>> out;
  for (const auto& line : lines(r.out)) {
    std::smatch t, k, type;
    if (!std::regex_search(line, t, time_re) || !std::regex_search(line, type, type_re)) continue;
    if (type[1] == "header" && headers) headers->push_back(number(t[1]));
    if (std::regex_search(line, k, key_re)) out[k[1]].push_back(number(t[1]));
  }
  return out;
}

/// The page's record times of `name` in [from, until).
std::vector<double> within(const std::vector<double>& times, double from, double until) {
  std::vector<double> out;
  for (const double t : times) {
    if (t >= from && t < until) out.push_back(t);
  }
  return out;
}

/// "" when the page drew exactly tidescan's record times, else where they part.
std::string difference(const std::vector<double>& drawn, const std::vector<double>& scan) {
  if (drawn == scan) return "";
  size_t i = 0;
  while (i < drawn.size() && i < scan.size() && drawn[i] == scan[i]) ++i;
  auto at = [](const std::vector<double>& v, size_t k) {
    return k < v.size() ? fmt_time(v[k]) : std::string("nothing");
  };
  return std::to_string(drawn.size()) + " records drawn, " + std::to_string(scan.size()) +
         " printed by tidescan; record " + std::to_string(i + 1) + ": " + at(drawn, i) + " drawn, " + at(scan, i) +
         " printed";
}

TEST(TidetrendLive, AnOperatorFollowsZoomsAndSharesAView) {
  ASSERT_TRUE(exists(kChromium)) << "chromium is missing: bash scripts/install-deps.sh";
  QelboxRoot root("AI_01=D\nAI_02=D\nDI_01=B\nDI_02=W\n", "G_Operation=W\nM_F_Speed=D\n");
  Process sim(root.command("tidesim", {"run", "--seed", "24"}));
  Process rec(root.command("tidemark"));
  ASSERT_TRUE(wait_until([&] { return history_list(root.history_dir()).size() >= 1 || !rec.running(); })) << rec.err();
  // Some seconds of history before the page opens.
  std::this_thread::sleep_for(15s);
  ASSERT_TRUE(rec.running()) << rec.err();

  Process server(root.command("tidetrend", {"--serve", "--listen", "127.0.0.1:0"}));
  const std::regex serving(R"(serving on (http://127\.0\.0\.1:[0-9]+/))");
  std::smatch m;
  std::string said;
  ASSERT_TRUE(wait_until([&] {
    said = server.err() + server.out();
    return std::regex_search(said, m, serving) || !server.running();
  })) << said;
  ASSERT_TRUE(std::regex_search(said, m, serving)) << said;
  const std::string url = m[1];

  // A second server with --since and --until: its page opens on that window and does not follow.
  const double started = std::floor(wall_now());
  Process fixed(root.command("tidetrend", {"--serve", "--listen", "127.0.0.1:0", "--since", utc_text(started - 10),
                                           "--until", utc_text(started - 5)}));
  std::string fixed_said;
  ASSERT_TRUE(wait_until([&] {
    fixed_said = fixed.err() + fixed.out();
    return std::regex_search(fixed_said, m, serving) || !fixed.running();
  })) << fixed_said;
  ASSERT_TRUE(std::regex_search(fixed_said, m, serving)) << fixed_said;
  const std::string fixed_url = m[1];

  const std::string shots = program("tidetrend") + "-live";
  const std::string pick =
      "['IORSH_AI_01', 'IORSH_AI_02'].forEach(function (n) { __t.chart(n).box.querySelector('.pick').click(); }); "
      "document.getElementById('together').click(); var f = document.getElementById('filter'); f.value = 'AI_0'; "
      "f.dispatchEvent(new Event('input')); document.getElementById('utc').click(); "
      "sessionStorage.link = location.href; sessionStorage.state = __t.state(); location.hash";
  Steps steps;
  steps.raw("{\"size\": [1280, 900]}").eval("helpers", kHelpers);
  // Opens on the last ten minutes, following.
  steps.wait("opened", "__t.fetched()")
      .eval("opened state", "[__t.live(), JSON.stringify(tidetrend.live.mode()), __t.span(), location.hash].join(' ')")
      .eval("loaded at", "window.__t0 = Date.now() / 1000")
      .wait("new record", "__t.fetched() && __t.newest()[1] > __t0 + 0.5", 30)
      .eval("newest", "__t.newest().concat([__t0]).join(' ')")
      .raw("{\"screenshot\": \"" + shots + "-follow.png\"}");
  // A drag zooms to about a minute, a second one to 5 s: no longer live, and each
  // view is fetched at full detail.
  steps.eval("zoom from", "window.__a = Math.floor(__t.newest()[1]) - 10")
      .raw("{\"drag\": \"__t.at('IORSH_AI_01', __a - 60, __a + 8)\"}")
      .raw("{\"move\": [5, 5]}")
      .wait("zoomed in", "!tidetrend.live.following() && __t.fetched() && __t.span() < 80")
      .raw("{\"drag\": \"__t.at('IORSH_AI_01', __a, __a + 5)\"}")
      .raw("{\"move\": [5, 5]}")
      .wait("zoomed", "!tidetrend.live.following() && __t.fetched() && __t.span() < 6")
      .eval("zoomed state", "[__t.live() || '-', location.hash].join(' ')")
      .eval("zoomed points", "[tidetrend.live.asked.slice(-1)[0][2], __t.chart('IORSH_AI_01').g.getArea().w].join(' ')")
      .eval("zoomed records", "__t.records()")
      .raw("{\"screenshot\": \"" + shots + "-zoom.png\"}");
  // Two signals together, a filter and UTC: the link opens all of it again.
  steps.eval("link", pick)
      .raw("{\"navigate\": {\"eval\": \"sessionStorage.link\"}}")
      .eval("helpers", kHelpers)
      .wait("link opened", "__t.fetched()")
      .eval("link states", "sessionStorage.state + ' | ' + __t.state()")
      .raw("{\"screenshot\": \"" + shots + "-link.png\"}");
  // The picker, in UTC (the switch is on): three whole seconds.
  steps.eval("picked", "var a = Math.floor(tidetrend.view()[0] / 1000) + 1, iso = function (t) { "
                       "return new Date(t * 1000).toISOString().slice(0, 19); }; "
                       "document.getElementById('from').value = iso(a); document.getElementById('to').value = iso(a + 3); a")
      .raw("{\"click\": \"#show-range\"}")
      .wait("picker", "__t.fetched() && !tidetrend.live.following() && Math.abs(__t.span() - 3) < 0.001")
      .eval("picker view", "String(tidetrend.data.since)");
  // "Follow" follows again; a preset shows the last hour, following; the
  // whole history starts at its first record.
  steps.raw("{\"click\": \"#follow\"}")
      .wait("follows again", "__t.live() === 'live' && __t.fetched() && Date.now() / 1000 - tidetrend.data.until < 5")
      .raw("{\"click\": \"#presets button[data-span='3600']\"}")
      .wait("preset", "tidetrend.live.following() && __t.fetched() && Math.abs(__t.span() - 3600) < 0.01")
      .eval("preset hash", "location.hash")
      .raw("{\"screenshot\": \"" + shots + "-preset.png\"}")
      .raw("{\"click\": \"#presets button[data-span='all']\"}")
      .wait("whole", "tidetrend.live.following() && tidetrend.live.mode().from !== undefined && __t.fetched()")
      .eval("whole since", "String(tidetrend.data.since)");
  // Following a 16 s window (wide enough for all of its records) across a
  // rotation: once an answer comes from both files, five more seconds put
  // the rotation well inside the window.
  steps.raw("{\"size\": [1920, 900]}")
      .load(url + "#last=16")
      .wait("follow 16 s", "__t.fetched() && tidetrend.live.following()")
      .raw("{\"touch\": " + Steps::quote(root / "rotate") + "}")
      .wait("rotated", "__t.fetched() && tidetrend.data.files.length > 1 && "
                       "Date.now() / 1000 - (window.__r = window.__r || Date.now() / 1000) > 5", 90)
      .eval("rotation records", "__t.records()")
      .raw("{\"size\": [1280, 900]}");
  // The page of the server started with --since and --until.
  steps.load(fixed_url)
      .wait("fixed", "__t.fetched()")
      .eval("fixed state", "[tidetrend.data.since, tidetrend.data.until, __t.live() || '-', "
                           "tidetrend.live.following()].join(' ')");
  // A view the server refuses (it ends after 2100): its words in the header.
  steps.load(url + "#from=2099-12-31T00:00:00Z&to=2100-12-31T00:00:00Z")
      .wait("refused", "document.getElementById('fetch-error').textContent.indexOf('refused') >= 0", 30)
      .eval("refused text", "document.getElementById('fetch-error').textContent");
  const auto out = drive(root.path(), url, steps);

  for (Process* p : {&server, &fixed}) {
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0) << p->err();
  }
  rec.signal(SIGINT);
  ASSERT_EQ(rec.wait(), 0) << rec.err();
  sim.signal(SIGINT);
  sim.wait();

  for (const auto& [name, text] : out) EXPECT_NE(name, "console") << text;
  auto one = [&](const std::string& name) {
    const auto it = out.find(name);
    return it == out.end() ? std::string() : it->second;
  };
  for (const char* w : {"opened", "new record", "zoomed in", "zoomed", "link opened", "picker", "follows again",
                        "preset", "whole", "follow 16 s", "rotated", "fixed", "refused"}) {
    EXPECT_EQ(one(w), "ok") << w;
  }

  // Opens live on the last ten minutes.
  const auto opened = split(one("opened state"), ' ');
  ASSERT_GE(opened.size(), 3u) << one("opened state");
  EXPECT_EQ(opened[0], "live");
  EXPECT_EQ(opened[1], "{\"span\":600}");
  EXPECT_NEAR(number(opened[2]), 600, 0.01);

  // (a) A record written after the page loaded is drawn: tidescan prints
  // that signal's record at the newest time the page drew.
  const auto newest = split(one("newest"), ' ');
  ASSERT_EQ(newest.size(), 3u) << one("newest");
  const double last = number(newest[1]);
  EXPECT_GT(last, number(newest[2]));
  {
    const auto records = scanned(root, std::floor(last), std::floor(last) + 1);
    const auto it = records.find(newest[0]);
    ASSERT_NE(it, records.end()) << one("newest");
    EXPECT_NE(std::find(it->second.begin(), it->second.end(), last), it->second.end()) << one("newest");
  }

  // (b) Zoomed to 5 s: not live, the view is in the address, and the
  // answer holds every record tidescan prints for the whole seconds in it.
  EXPECT_TRUE(contains(one("zoomed state"), "- #from=")) << one("zoomed state");
  EXPECT_TRUE(contains(one("zoomed state"), "&to=")) << one("zoomed state");
  const auto points = split(one("zoomed points"), ' ');
  ASSERT_EQ(points.size(), 2u) << one("zoomed points");
  EXPECT_NEAR(number(points[0]), number(points[1]), 1) << "a point per pixel of the chart";
  const Drawn zoomed = parse_drawn(one("zoomed records"));
  EXPECT_NEAR(zoomed.until - zoomed.since, 5, 0.5);
  {
    const double a = std::ceil(zoomed.since), b = std::floor(zoomed.until);
    const auto records = scanned(root, a, b);
    std::string value_signal;
    size_t most = 0;
    for (const auto& [name, times] : records) {
      const auto it = zoomed.signals.find(name);
      if (it != zoomed.signals.end() && it->second.kind == "value" && times.size() > most) {
        most = times.size();
        value_signal = name;
      }
    }
    ASSERT_FALSE(value_signal.empty()) << one("zoomed records");
    for (const std::string& name : {std::string("IORSH_AI_01"), value_signal}) {
      SCOPED_TRACE(name);
      ASSERT_EQ(zoomed.signals.count(name), 1u);
      const auto& drawn = zoomed.signals.at(name);
      EXPECT_FALSE(drawn.reduced) << "a 5 s view shows every sample";
      ASSERT_EQ(records.count(name), 1u);
      EXPECT_EQ(difference(within(drawn.times, a, b), records.at(name)), "") << "in [" << a << ", " << b << ")";
    }
    EXPECT_GE(records.at("IORSH_AI_01").size(), 5u);
  }

  // (d) The link opens the same view: range, filter, the chart of two
  // signals, UTC, not live.
  const auto states = split(one("link states"), '|');
  ASSERT_EQ(states.size(), 2u) << one("link states");
  const auto before = split(states[0], ' '), after = split(states[1].substr(1), ' ');
  ASSERT_EQ(before.size(), 8u) << states[0];
  ASSERT_EQ(after.size(), 8u) << states[1];
  EXPECT_NEAR(number(after[0]), number(before[0]), 0.001);
  EXPECT_NEAR(number(after[1]), number(before[1]), 0.001);
  for (size_t i = 2; i < 8; ++i) EXPECT_EQ(after[i], before[i]) << i << ": " << one("link states");
  EXPECT_EQ(after[2], "-") << "a zoomed view is not live";
  EXPECT_EQ(after[4], "AI_0");
  EXPECT_EQ(after[5], "true") << "UTC";
  EXPECT_EQ(after[6], "IORSH_AI_01,IORSH_AI_02");
  EXPECT_EQ(after[7], "3") << "the two AI charts and the one that shows them together";

  EXPECT_EQ(one("picker view"), one("picked")) << "the picker's UTC time";
  EXPECT_TRUE(contains(one("preset hash"), "last=3600")) << one("preset hash");

  // The whole history starts at its first record.
  {
    std::vector<double> headers;
    scanned(root, std::floor(number(one("whole since"))), std::floor(number(one("whole since"))) + 2, &headers);
    ASSERT_FALSE(headers.empty());
    EXPECT_EQ(number(one("whole since")), headers.front()) << "the first record is the first file's header";
  }

  // (c) Across the rotation no record is lost or drawn twice: the answer
  // drawn holds exactly tidescan's records for the whole seconds in it.
  const Drawn rotated = parse_drawn(one("rotation records"));
  ASSERT_GT(rotated.until, rotated.since) << one("rotation records");
  EXPECT_GE(rotated.files, 2u) << "the finished file and the new one";
  {
    const double a = std::ceil(rotated.since), b = std::floor(rotated.until);
    std::vector<double> headers;
    const auto records = scanned(root, a, b, &headers);
    ASSERT_EQ(headers.size(), 1u) << "one rotation in [" << a << ", " << b << ")";
    EXPECT_GT(headers[0] - a, 2) << "the rotation lies inside the window";
    EXPECT_GT(b - headers[0], 2) << "the rotation lies inside the window";
    ASSERT_FALSE(records.empty());
    for (const auto& [name, times] : records) {
      SCOPED_TRACE(name);
      ASSERT_EQ(rotated.signals.count(name), 1u);
      const auto& drawn = rotated.signals.at(name);
      ASSERT_FALSE(drawn.reduced);
      EXPECT_EQ(difference(within(drawn.times, a, b), times), "") << "in [" << a << ", " << b << ")";
    }
  }

  // --since and --until: that window, not following.
  EXPECT_EQ(one("fixed state"), fmt_time(started - 10) + " " + fmt_time(started - 5) + " - false");

  // A refused request: the server's reason, naming the parameter.
  EXPECT_TRUE(contains(one("refused text"), "until")) << one("refused text");
}

}  // namespace
}  // namespace tidemark::testing
