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
    return raw("{\"name\": " + quote(name) + ", \"wait\": " + quote(expr) +
               ", \"timeout\": " + std::to_string(seconds) + "}");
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
      if (words[k] == "reduced")
        s.reduced = true;
      else
        s.times.push_back(number(words[k]));
    }
  }
  return d;
}

/// The record times tidescan prints for [from, until) (whole seconds), by signal.
std::map<std::string, std::vector<double>> scanned(const QelboxRoot& root, double from, double until,
                                                   std::vector<double>* headers = nullptr) {
  const auto r =
      run(root.command("tidescan", {"--whole-window", "--since", utc_text(from), "--until", utc_text(until)}));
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
  steps
      .eval("picked",
            "var a = Math.floor(tidetrend.view()[0] / 1000) + 1, iso = function (t) { "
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
      .wait("rotated",
            "__t.fetched() && tidetrend.data.files.length > 1 && "
            "Date.now() / 1000 - (window.__r = window.__r || Date.now() / 1000) > 5",
            90)
      .eval("rotation records", "__t.records()")
      .raw("{\"size\": [1280, 900]}");
  // The page of the server started with --since and --until.
  steps.load(fixed_url)
      .wait("fixed", "__t.fetched()")
      .eval("fixed state",
            "[tidetrend.data.since, tidetrend.data.until, __t.live() || '-', "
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

/// More helpers: charts of several signals, each drawn chart's plot area
/// (the page x of its left and right edges and of time t, its axes, and the
/// pixels painted right of it), the words of the header.
const char* const kMoreHelpers = R"JS(
__t.group = function (first) {
  return tidetrend.charts.filter(function (c) { return c.pens.length > 1 && c.pens[0].sig.name === first; })[0];
};
__t.text = function (id) { return document.getElementById(id).textContent; };
__t.stale = function () { return document.getElementById('live').classList.contains('stale'); };
__t.edges = function (t) {
  return tidetrend.charts.filter(function (c) { return c.g && !c.box.classList.contains('hidden'); }).map(function (c) {
    var r = c.div.getBoundingClientRect(), a = c.g.getArea();
    return [c.pens.map(function (p) { return p.sig.name; }).join('+'), (r.left + a.x).toFixed(1),
            (r.left + a.x + a.w).toFixed(1), (r.left + c.g.toDomXCoord(t * 1000)).toFixed(1),
            c.g.numAxes(), __t.beyond(c)].join(' ');
  }).join('|');
};
__t.beyond = function (c) {
  var a = c.g.getArea(), n = 0;
  c.div.querySelectorAll('canvas').forEach(function (cv) {
    var x0 = Math.ceil(a.x + a.w + 3), w = cv.width - x0;
    if (w <= 0 || !cv.height) return;
    var px = cv.getContext('2d').getImageData(x0, 0, w, cv.height).data;
    for (var i = 3; i < px.length; i += 4) if (px[i]) n++;
  });
  return n;
};
__t.lanes = function (c) {
  return c.pens.map(function (p) {
    return [p.sig.name, p.bool, p.axis, p.lane ? p.lane.base : 'none', p.lane ? p.lane.unit : 'none'].join(' ');
  }).join('|') + '#' + Array.from(c.div.querySelectorAll('.dygraph-axis-label-y')).map(function (e) {
    return e.textContent; }).join(',') + '#' + c.div.querySelectorAll('.dygraph-axis-label-y2').length;
};
__t.legends = function () {
  return tidetrend.charts.filter(function (c) { return c.g; }).map(function (c) {
    return c.legend.textContent; }).join('|');
};
'ok'
)JS";

// What an operator needs to trust the live view, beside a real recording:
// the newest record's time and age, a warning in words when the recorder
// stops (SIGSTOP) that goes when it goes on (SIGCONT), the server gone in
// words; OFF/ON signals grouped in lanes of their own; one time axis for
// every chart with a second scale on the page; a link pasted into the same
// tab and "back"; the legends after a pan into an empty stretch; a slow
// view that says it is loading and an older answer that is never drawn;
// the 24-hour From/To fields. Screenshots: build/tidetrend-live2-*.png.
TEST(TidetrendLive, FreshnessLanesOneTimeAxisAndLinksInTheSameTab) {
  ASSERT_TRUE(exists(kChromium)) << "chromium is missing: bash scripts/install-deps.sh";
  QelboxRoot root("AI_01=D\nAI_02=D\nDI_01=B\nDI_02=B\nDI_03=B\nDI_04=B\nLastData=D\n", "G_Operation=W\nM_F_Speed=D\n");
  Process sim(root.command("tidesim", {"run", "--seed", "31"}));
  Process rec(root.command("tidemark"));
  ASSERT_TRUE(wait_until([&] { return list_dir(root.history_dir()).size() >= 1 || !rec.running(); })) << rec.err();
  std::this_thread::sleep_for(12s);
  ASSERT_TRUE(rec.running()) << rec.err();

  Process server(root.command("tidetrend", {"--serve", "--listen", "127.0.0.1:0", "--group", "IORSH_DI_0[1-4]"}));
  const std::regex serving(R"(serving on (http://127\.0\.0\.1:[0-9]+/))");
  std::smatch m;
  std::string said;
  ASSERT_TRUE(wait_until([&] {
    said = server.err() + server.out();
    return std::regex_search(said, m, serving) || !server.running();
  })) << said;
  ASSERT_TRUE(std::regex_search(said, m, serving)) << said;
  const std::string url = m[1];
  const std::string shots = program("tidetrend") + "-live2";
  auto shot = [&](const std::string& name) { return "{\"screenshot\": \"" + shots + "-" + name + ".png\"}"; };
  auto signal = [](pid_t pid, int sig) {
    return "{\"signal\": [" + std::to_string(pid) + ", " + std::to_string(sig) + "]}";
  };

  Steps steps;
  steps.raw("{\"size\": [1600, 1000]}").load(url + "#last=600").eval("more helpers", kMoreHelpers);
  // Live, with the newest record's time and age.
  steps.wait("opened", "__t.fetched() && __t.live() === 'live'")
      .eval("fresh", "__t.text('fresh')")
      .eval("extent", "__t.text('summary')");
  // The four OFF/ON signals of --group, each in a lane of its own.
  steps.wait("lanes drawn", "!!__t.group('IORSH_DI_01') && !!__t.group('IORSH_DI_01').g")
      .eval("lanes", "__t.lanes(__t.group('IORSH_DI_01'))")
      .eval("lane legend", "__t.group('IORSH_DI_01').legend.textContent");
  // A link pasted into the same tab: two signals of different scales together.
  steps.eval("paste", "location.hash = '#last=600&together=IORSH_AI_01,IORSH_LastData'")
      .wait("together", "!!__t.group('IORSH_AI_01') && !!__t.group('IORSH_AI_01').g && __t.fetched()")
      .eval("t mid", "window.__m = (tidetrend.view()[0] + tidetrend.view()[1]) / 2000")
      .eval("edges", "__t.edges(__m)")
      .eval("scales",
            "var c = __t.group('IORSH_AI_01'); c.legend.textContent + '#' + "
            "getComputedStyle(c.div.querySelector('.dygraph-axis-label-y2')).color + '#' + "
            "getComputedStyle(c.div.querySelector('.dygraph-axis-label-y1')).color")
      .raw(shot("axis"));
  // Another view pasted, then "back": the view follows the address.
  steps
      .eval("fixed hash",
            "var v = tidetrend.view(); window.__f = [Math.floor(v[1] / 1000) - 20, Math.floor(v[1] / 1000) - 10]; "
            "location.hash = '#from=' + new Date(__f[0] * 1000).toISOString() + '&to=' + "
            "new Date(__f[1] * 1000).toISOString() + '&together=IORSH_AI_01,IORSH_LastData'")
      .wait("pasted view",
            "__t.fetched() && !tidetrend.live.following() && Math.abs(tidetrend.data.since - __f[0]) < 0.01")
      .eval("pasted",
            "[tidetrend.data.since - __f[0], tidetrend.data.until - __f[1], __t.live() || '-', "
            "__t.text('from'), document.getElementById('from').value, document.getElementById('to').value].join(' | ')")
      .eval("back", "history.back()")
      .wait("back view", "__t.fetched() && tidetrend.live.following() && Math.abs(__t.span() - 600) < 0.01");
  // The legends after a pan into the empty past and "Whole history".
  steps.raw("{\"click\": \"#presets button[data-span='3600']\"}")
      .wait("hour", "__t.fetched() && Math.abs(__t.span() - 3600) < 0.01")
      .eval("top", "window.scrollTo(0, 0); 'top'")
      .raw(
          "{\"drag\": \"var c = __t.group('IORSH_AI_01'), r = c.div.getBoundingClientRect(), v = tidetrend.view(), "
          "y = r.top + r.height / 2; [r.left + c.g.toDomXCoord(v[0] + 300e3), y, r.left + c.g.toDomXCoord(v[1] - "
          "60e3), y]\", "
          "\"shift\": true}")
      .wait("panned", "__t.fetched() && !tidetrend.live.following()")
      .eval("panned legends", "__t.text('cursor') + ' || ' + __t.legends()")
      .raw(shot("empty"))
      .raw("{\"click\": \"#presets button[data-span='all']\"}")
      .wait("whole", "__t.fetched() && tidetrend.live.following() && tidetrend.live.mode().from !== undefined")
      .eval("whole legends", "__t.text('cursor') + ' || ' + __t.legends()")
      .raw(shot("whole"));
  // A slow network: the view says it is loading; a second view asked for
  // meanwhile wins, the first request is given up and never drawn.
  steps.raw("{\"cdp\": \"Network.enable\"}")
      .raw(
          "{\"cdp\": \"Network.emulateNetworkConditions\", \"params\": {\"offline\": false, \"latency\": 1500, "
          "\"downloadThroughput\": -1, \"uploadThroughput\": -1}}")
      .eval("counts before", "window.__c = [tidetrend.live.aborted, tidetrend.live.answers]; __c.join(' ')")
      .raw("{\"click\": \"#presets button[data-span='600']\"}")
      .raw("{\"sleep\": 0.5}")
      .eval("loading", "__t.text('loading') + ' | ' + document.getElementById('charts').classList.contains('loading')")
      .raw(shot("loading"))
      .raw("{\"click\": \"#presets button[data-span='28800']\"}")
      .wait("eight hours", "__t.fetched() && Math.abs(__t.span() - 28800) < 0.01", 30)
      .eval("after",
            "[tidetrend.live.aborted - __c[0], tidetrend.live.answers - __c[1], __t.text('loading') || '-', "
            "tidetrend.live.asked.slice(-6).map(function (a) { return Math.round(a[1] - a[0]); }).join(',')].join(' ')")
      .raw(
          "{\"cdp\": \"Network.emulateNetworkConditions\", \"params\": {\"offline\": false, \"latency\": 0, "
          "\"downloadThroughput\": -1, \"uploadThroughput\": -1}}");
  // The From/To fields in 24-hour form: typed, shown, refused when wrong.
  steps
      .eval(
          "typed",
          "var a = Math.floor(tidetrend.view()[1] / 1000) - 8, p = function (n) { return (n < 10 ? '0' : '') + n; }, "
          "d = new Date(a * 1000); window.__p = a; document.getElementById('from').value = d.getUTCFullYear() + '-' + "
          "p(d.getUTCMonth() + 1) + '-' + p(d.getUTCDate()) + ' ' + p(d.getUTCHours()) + ':' + p(d.getUTCMinutes()) + "
          "':' + p(d.getUTCSeconds()); document.getElementById('to').value = ''; var typed = "
          "document.getElementById('from').value; "
          // Clicked at once: the page's next refresh would show its own view in the field again.
          "document.getElementById('show-range').click(); typed")
      .wait("picked", "__t.fetched() && tidetrend.live.following() && tidetrend.data.since === __p")

      .eval(
          "picked fields",
          "document.getElementById('from').value + '|' + document.getElementById('to').value + '|' + __t.text('zone')")
      .eval("bad time",
            "document.getElementById('from').value = '2026-02-30 10:00:00'; "
            "document.getElementById('show-range').click(); __t.text('fetch-error')");
  // The recorder stopped: a warning in words within the threshold; gone when it goes on.
  steps.raw("{\"click\": \"#presets button[data-span='600']\"}")
      .wait("following", "__t.fetched() && __t.live() === 'live'")
      .eval("stop", "window.__s = Date.now(); 'stopped'")
      .raw(signal(rec.pid(), SIGSTOP))
      .wait("warned", "__t.stale()", 40)
      .eval("warning",
            "((Date.now() - __s) / 1000).toFixed(1) + ' | ' + __t.live() + ' | ' + "
            "getComputedStyle(document.getElementById('live')).color")
      .raw(shot("stale"))
      .raw(signal(rec.pid(), SIGCONT))
      .wait("recovered", "!__t.stale() && __t.live() === 'live'", 20)
      .eval("recovered text", "__t.live() + ' | ' + __t.text('fresh') + ' | ' + __t.text('summary')");
  // "Download CSV" of the served view: the signals shown over it.
  TempDir downloads;
  steps
      .raw("{\"cdp\": \"Page.setDownloadBehavior\", \"params\": {\"behavior\": \"allow\", \"downloadPath\": " +
           Steps::quote(downloads.path()) + "}}")
      .eval("download view", "window.__d = tidetrend.view().map(function (x) { return x / 1000; }); __d.join(' ')")
      .raw("{\"click\": \"#download\"}")
      .raw("{\"sleep\": 1}");
  // The server gone: said in words, and the live mark goes.
  steps.raw(signal(server.pid(), SIGTERM))
      .wait("unreachable", "__t.text('fetch-error').indexOf('cannot be reached') >= 0", 20)
      .eval("unreachable text", "(__t.live() || '-') + ' | ' + __t.text('fetch-error')")
      .raw(shot("gone"));
  const auto out = drive(root.path(), url, steps);

  rec.signal(SIGCONT);
  server.signal(SIGTERM);  // ended by the steps already, unless they failed before
  EXPECT_EQ(server.wait(), 0) << server.err();
  rec.signal(SIGINT);
  ASSERT_EQ(rec.wait(), 0) << rec.err();
  sim.signal(SIGINT);
  sim.wait();

  for (const auto& [name, text] : out) EXPECT_NE(name, "console") << text;
  {
    const std::vector<std::string> saved = list_dir(downloads.path());
    ASSERT_EQ(saved.size(), 1u);
    const std::vector<std::string> rows = lines(read_file(downloads.path() + "/" + saved[0]));
    ASSERT_GT(rows.size(), 10u);
    EXPECT_TRUE(rows[0].starts_with("time (UTC),utc_offset,")) << rows[0];
    EXPECT_TRUE(contains(rows[0], ",IORSH_AI_01 mean,IORSH_AI_01 min,IORSH_AI_01 max,")) << rows[0];
    const auto view = split(out.find("download view")->second, ' ');
    ASSERT_EQ(view.size(), 2u);
    for (size_t n = 1; n < rows.size(); ++n) {
      std::tm tm{};
      ASSERT_TRUE(strptime(rows[n].c_str(), "%Y-%m-%d %H:%M:%S", &tm)) << rows[n];
      const double t = static_cast<double>(timegm(&tm)) + std::stod(rows[n].substr(19, 4));
      EXPECT_GE(t, number(view[0]) - 0.001) << rows[n];
      EXPECT_LE(t, number(view[1]) + 0.001) << rows[n];
    }
  }
  auto one = [&](const std::string& name) {
    const auto it = out.find(name);
    return it == out.end() ? std::string() : it->second;
  };
  for (const char* w : {"opened", "lanes drawn", "together", "pasted view", "back view", "hour", "panned", "whole",
                        "eight hours", "picked", "following", "warned", "recovered", "unreachable"}) {
    EXPECT_EQ(one(w), "ok") << w;
  }

  // Freshness in words; the header's span ends at the newest record.
  EXPECT_TRUE(std::regex_search(one("fresh"),
                                std::regex(R"(^newest record \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \(.* ago\)$)")))
      << one("fresh");
  EXPECT_TRUE(contains(one("extent"), "The history holds records from ")) << one("extent");

  // Lanes: four OFF/ON pens on the left scale, none over another, each named.
  {
    const auto parts = split(one("lanes"), '#');
    ASSERT_EQ(parts.size(), 3u) << one("lanes");
    std::vector<double> bases;
    double unit = 0;
    for (const auto& pen : split(parts[0], '|')) {
      const auto w = split(pen, ' ');
      ASSERT_EQ(w.size(), 5u) << pen;
      EXPECT_EQ(w[1], "true") << pen;
      EXPECT_EQ(w[2], "y") << "never a second scale: " << pen;
      bases.push_back(number(w[3]));
      unit = number(w[4]);
    }
    ASSERT_EQ(bases.size(), 4u);
    std::sort(bases.begin(), bases.end());
    for (size_t i = 1; i < bases.size(); ++i) EXPECT_GT(bases[i] - bases[i - 1], unit * 1.2) << "lanes apart";
    for (const char* name : {"DI_01", "DI_02", "DI_03", "DI_04"}) EXPECT_TRUE(contains(parts[1], name)) << parts[1];
    const auto labels = split(parts[1], ',');
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "ON"), 4) << parts[1];
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "OFF"), 4) << parts[1];
    EXPECT_EQ(parts[2], "0") << "no labels of a second scale";
  }
  EXPECT_TRUE(contains(one("lane legend"), "own OFF/ON lane")) << one("lane legend");

  // One time axis: every chart's plot area between the same edges, and the
  // same time at the same x, within 2 px, with a second scale on the page.
  {
    const auto charts = split(one("edges"), '|');
    ASSERT_GE(charts.size(), 5u) << one("edges");
    bool second = false;
    const auto ref = split(charts[0], ' ');
    for (const auto& c : charts) {
      const auto w = split(c, ' ');
      ASSERT_EQ(w.size(), 6u) << c;
      second = second || w[4] == "2";
      EXPECT_EQ(w[5], "0") << "nothing drawn right of the plot area: " << c;
      for (size_t i = 1; i <= 3; ++i) EXPECT_NEAR(number(w[i]), number(ref[i]), 2) << c << " vs " << charts[0];
    }
    EXPECT_TRUE(second) << "a chart with a second scale: " << one("edges");
    const auto scales = split(one("scales"), '#');
    ASSERT_EQ(scales.size(), 3u) << one("scales");
    EXPECT_TRUE(contains(scales[0], "IORSH_AI_01 (left scale)")) << scales[0];
    EXPECT_TRUE(contains(scales[0], "IORSH_LastData (right scale)")) << scales[0];
    EXPECT_EQ(scales[1], "rgb(192, 57, 43)") << "the second scale in its pen's colour";
    EXPECT_EQ(scales[2], "rgb(31, 79, 159)") << "the first scale in its pen's colour";
  }

  // The pasted view, not following, in the fields as 24-hour times.
  {
    const auto w = split(one("pasted"), '|');
    ASSERT_EQ(w.size(), 6u) << one("pasted");
    EXPECT_NEAR(number(w[0]), 0, 0.01);
    EXPECT_NEAR(number(w[1]), 0, 0.01);
    EXPECT_EQ(w[2], " - ");
    for (size_t i : {4u, 5u}) {
      EXPECT_TRUE(std::regex_match(w[i], std::regex(R"( ?\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ?)"))) << w[i];
    }
  }

  // After a pan into the empty past the legends say there is nothing; after
  // "Whole history" they show the values at the end of the view, not "no data".
  // (The pointer rests on the chart after the pan: the cursor may be there.)
  EXPECT_FALSE(one("panned legends").empty());
  EXPECT_TRUE(contains(one("whole legends"), "Values below are at the end of the view")) << one("whole legends");
  for (const auto& legend : split(one("whole legends").substr(one("whole legends").find("||") + 2), '|')) {
    EXPECT_FALSE(contains(legend, "no data")) << legend;
  }

  // Loading said in words; the older request given up, never drawn.
  EXPECT_TRUE(contains(one("loading"), "Loading the view")) << one("loading");
  EXPECT_TRUE(contains(one("loading"), "| true")) << one("loading");
  {
    const auto w = split(one("after"), ' ');
    ASSERT_EQ(w.size(), 4u) << one("after");
    EXPECT_GE(number(w[0]), 1) << "the 10-minute request was given up: " << one("after");
    // Only 8-hour answers were drawn: the view follows, so a refresh of it
    // may have been answered too before this was read (the requests asked
    // last: the 10-minute one, then only 8-hour ones, one per answer at least).
    const auto asked = split(w[3], ',');
    const auto last_ten = std::find(asked.rbegin(), asked.rend(), "600");
    ASSERT_NE(last_ten, asked.rend()) << one("after");
    const auto ten = last_ten.base() - 1;
    EXPECT_TRUE(std::all_of(ten + 1, asked.end(), [](const std::string& a) { return a == "28800"; })) << one("after");
    EXPECT_GE(number(w[1]), 1) << "the 8-hour answer was drawn: " << one("after");
    EXPECT_LE(number(w[1]), static_cast<double>(asked.end() - ten - 1))
        << "only 8-hour answers were drawn: " << one("after");
    EXPECT_EQ(w[2], "-") << "no longer loading";
  }

  // The picker: 24-hour text in the zone shown; a day that does not exist refused.
  EXPECT_TRUE(std::regex_match(one("picked fields"), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\|\|\(UTC\+00:00\))")))
      << one("picked fields");
  EXPECT_TRUE(contains(one("bad time"), "YYYY-MM-DD HH:MM:SS")) << one("bad time");

  // The recorder stopped: warned after the threshold (15 s: the recorder's
  // longest quiet stretch, 10 s, and 5 s more), in words, in another colour.
  {
    const auto w = split(one("warning"), '|');
    ASSERT_EQ(w.size(), 3u) << one("warning");
    EXPECT_GT(number(w[0]), 13) << one("warning");
    EXPECT_LT(number(w[0]), 20) << one("warning");
    EXPECT_TRUE(std::regex_search(w[1], std::regex(R"(no new records for 1\d s \(newest \d\d:\d\d:\d\d\.\d{3}\))")))
        << w[1];
    EXPECT_NE(w[2], " rgb(30, 123, 60)") << "not the green of live";
  }
  EXPECT_TRUE(contains(one("recovered text"), "live | newest record")) << one("recovered text");
  // The server gone: no live mark, and the words.
  EXPECT_TRUE(one("unreachable text").starts_with("- | The server cannot be reached")) << one("unreachable text");
}

}  // namespace
}  // namespace tidemark::testing
