// The trend page in a real browser: the recorder writes a history beside
// the simulator, tidetrend makes a page of it, and Debian's chromium
// (headless) loads the page. No script error may reach the console, every
// signal gets a drawn chart, and the values the charts hold are the
// buckets a brute-force computation gets from the recorded records.
// The screenshot it takes is the one the README shows
// (build/tidetrend-screenshot.png; docs/tidetrend.png in the repository).

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "support/history.h"
#include "support/process.h"
#include "support/text.h"
#include "support/trend_reference.h"

namespace tidemark::testing {
namespace {

using namespace std::chrono_literals;

const char* const kChromium = "/usr/bin/chromium";

/// chromium, headless, as root and with nothing fetched or kept.
Command chromium(const TempDir& profile, std::vector<std::string> args) {
  Command c;
  c.argv = {kChromium,
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--user-data-dir=" + profile.path(),
            "--enable-logging=stderr",
            "--v=0",
            "--window-size=1280,1500",
            "--hide-scrollbars"};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  return c;
}

std::string unescape_html(std::string s) {
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + 1)) {
      s.replace(p, std::strlen(from), to);
    }
  }
  return s;
}

/// The text of <pre id="trend-check"> in a dumped DOM.
std::string check_text(const std::string& dom) {
  const size_t at = dom.find("id=\"trend-check\"");
  if (at == std::string::npos) return {};
  const size_t start = dom.find('>', at) + 1;
  return unescape_html(dom.substr(start, dom.find("</pre>", start) - start));
}

struct Chart {
  bool drawn = false;
  bool reduced = false;
  std::string kind;
  size_t rows = 0;
  std::map<size_t, std::array<double, 3>> cells;
  std::vector<std::array<double, 5>> spans;  // t0 t1 low mid high
};

double number(std::istringstream& in) {
  std::string word;
  in >> word;
  return std::strtod(word.c_str(), nullptr);
}

bool near(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b)); }

TEST(TidetrendPage, ChromiumDrawsTheRecordedHistory) {
  ASSERT_TRUE(exists(kChromium)) << "chromium is missing: bash scripts/install-deps.sh";
  QelboxRoot root("AI_01=D\nAI_02=D\nAI_03=D\nAO_01=L\nDI_01=B\nDI_02=W\n",
                  "G_Operation=W\nM_F_Speed=D\nM_F_Flag_01=B\n");
  {
    Process sim(root.command("tidesim", {"run", "--rate", "1000", "--seed", "11"}));
    Process rec(root.command("tidemark"));
    auto work_bytes = [&] { return work_file_bytes(root.history_dir()); };
    // Two files: a rotation once the first holds a few seconds of records.
    ASSERT_TRUE(wait_until([&] { return work_bytes() > 50000 || !rec.running(); })) << rec.err();
    write_file(root / "rotate", "");
    ASSERT_TRUE(wait_until([&] { return history_list(root.history_dir()).size() >= 3 || !rec.running(); }));
    ASSERT_TRUE(wait_until([&] { return work_bytes() > 50000 || !rec.running(); })) << rec.err();
    rec.signal(SIGINT);
    ASSERT_EQ(rec.wait(), 0) << rec.err();
    sim.signal(SIGINT);
    sim.wait();
  }
  std::vector<std::vector<Record>> files = decoded_history_files(root.history_dir());
  ASSERT_EQ(files.size(), 2u);

  const auto made = run(root.command("tidetrend", {"--points", "30", "-o", "page.html"}));
  ASSERT_EQ(made.status, 0) << made.err;

  TempDir profile;
  Process browser(chromium(profile, {"--dump-dom", "file://" + (root / "page.html") + "#check"}));
  ASSERT_EQ(browser.wait(120s), 0) << browser.err();
  const std::string dom = browser.out();
  // The page writes nothing to the console: every console line (script
  // errors, console.error, warnings) fails the test. The page collects its
  // own errors too.
  for (const auto& line : lines(browser.err())) {
    EXPECT_EQ(line.find(":CONSOLE"), std::string::npos) << line;
  }
  const std::string check = check_text(dom);
  ASSERT_FALSE(check.empty()) << dom.substr(0, 2000);

  double origin = 0, width = 0;
  std::map<std::string, Chart> charts;
  std::istringstream lines_in(check);
  for (std::string line; std::getline(lines_in, line);) {
    std::istringstream in(line);
    std::string what, name, word;
    in >> what;
    if (what == "error") ADD_FAILURE() << "script error on the page: " << line;
    if (what == "grid") {
      origin = number(in);
      width = number(in);
      continue;
    }
    in >> name;
    Chart& c = charts[name];
    if (what == "chart") {
      in >> word >> c.drawn >> word >> c.rows >> word >> c.reduced >> word >> c.kind;
    } else if (what == "cell") {
      const auto cell = static_cast<size_t>(number(in));
      c.cells[cell] = {number(in), number(in), number(in)};
    } else if (what == "span") {
      c.spans.push_back({number(in), number(in), number(in), number(in), number(in)});
    }
  }
  ASSERT_GT(width, 0) << check;

  const auto reference = reference_spans(files);
  ASSERT_EQ(charts.size(), reference.size()) << check;
  size_t reduced = 0;
  for (const auto& [name, spans] : reference) {
    SCOPED_TRACE(name);
    ASSERT_EQ(charts.count(name), 1u);
    const Chart& c = charts[name];
    EXPECT_TRUE(c.drawn);
    EXPECT_GT(c.rows, 0u);
    if (!c.reduced) {
      ASSERT_EQ(c.spans.size(), spans.size());
      for (size_t i = 0; i < spans.size(); ++i) {
        EXPECT_EQ(c.spans[i][0], spans[i].t0) << i;
        EXPECT_EQ(c.spans[i][1], spans[i].t1) << i;
        EXPECT_EQ(c.spans[i][2], spans[i].min) << i;
        EXPECT_TRUE(near(c.spans[i][3], spans[i].mean)) << i;
        EXPECT_EQ(c.spans[i][4], spans[i].max) << i;
      }
      continue;
    }
    ++reduced;
    const auto cells = reference_buckets(spans, origin, width);
    EXPECT_LE(cells.size(), 30u);
    ASSERT_EQ(c.cells.size(), cells.size());
    for (const auto& [cell, b] : cells) {
      ASSERT_EQ(c.cells.count(cell), 1u) << "cell " << cell;
      const auto& held = c.cells.at(cell);
      EXPECT_EQ(held[0], b.min) << "cell " << cell;
      // A range signal's line is the time-weighted mean, a value signal's step its value at the cell's end.
      const double mid = c.kind == "value" ? b.end : b.mean;
      EXPECT_TRUE(near(held[1], mid)) << "cell " << cell << ": " << held[1] << " vs " << mid;
      EXPECT_EQ(held[2], b.max) << "cell " << cell;
    }
  }
  EXPECT_GT(reduced, 0u) << "some signals have more records than points";

  // Zoom one chart: all follow; the reset button and the filter box work.
  std::string page = read_file(root / "page.html");
  const std::string probe = R"(<script>
(function () {
  var c = window.tidetrend.charts, out = [];
  function ranges(tag) {
    c.forEach(function (x) { var r = x.g.xAxisRange(); out.push(tag + ' ' + x.pens[0].sig.name + ' ' + r[0] + ' ' + r[1]); });
  }
  var r = c[0].g.xAxisRange(), a = r[0] + (r[1] - r[0]) / 4, b = r[0] + (r[1] - r[0]) / 2;
  c[0].g.updateOptions({dateWindow: [a, b]});
  out.push('want ' + a + ' ' + b);
  ranges('zoomed');
  document.getElementById('reset').click();
  ranges('reset');
  var f = document.getElementById('filter');
  f.value = 'IORSH_AI_0[12]';
  f.dispatchEvent(new Event('input'));
  out.push('shown ' + document.querySelectorAll('section.signal:not(.hidden)').length);
  f.value = 'AI_03';
  f.dispatchEvent(new Event('input'));
  out.push('shown ' + document.querySelectorAll('section.signal:not(.hidden)').length);
  f.value = 'ai_03';
  f.dispatchEvent(new Event('input'));
  out.push('shown ' + document.querySelectorAll('section.signal:not(.hidden)').length);
  var pre = document.createElement('pre');
  pre.id = 'probe';
  pre.textContent = out.join('\n') + '\n';
  document.body.appendChild(pre);
})();
</script>
)";
  page.insert(page.rfind("</body>"), probe);
  write_file(root / "probe.html", page);
  TempDir profile3;
  Process prober(chromium(profile3, {"--dump-dom", "file://" + (root / "probe.html")}));
  ASSERT_EQ(prober.wait(120s), 0) << prober.err();
  const std::string probe_dom = prober.out();
  const size_t at = probe_dom.find("<pre id=\"probe\">");
  ASSERT_NE(at, std::string::npos) << prober.err();
  std::istringstream probe_in(probe_dom.substr(at + 16, probe_dom.find("</pre>", at) - at - 16));
  double want_a = 0, want_b = 0, full_a = 0, full_b = 0;
  std::vector<size_t> shown;
  size_t zoomed = 0, reset = 0;
  for (std::string line; std::getline(probe_in, line);) {
    std::istringstream in(line);
    std::string what, name;
    in >> what;
    if (what == "want") {
      want_a = number(in);
      want_b = number(in);
    } else if (what == "zoomed" || what == "reset") {
      in >> name;
      const double a = number(in), b = number(in);
      if (what == "zoomed") {
        ++zoomed;
        EXPECT_EQ(a, want_a) << name << " follows the zoom";
        EXPECT_EQ(b, want_b) << name << " follows the zoom";
      } else {
        if (reset++ == 0) {
          full_a = a;
          full_b = b;
        }
        EXPECT_EQ(a, full_a) << name << " shares the reset axis";
        EXPECT_EQ(b, full_b) << name << " shares the reset axis";
        EXPECT_LT(a, want_a);
        EXPECT_GT(b, want_b);
      }
    } else if (what == "shown") {
      shown.push_back(static_cast<size_t>(number(in)));
    }
  }
  EXPECT_EQ(zoomed, charts.size());
  EXPECT_EQ(reset, charts.size());
  // A glob over the whole name, then part of a name; both case-sensitive, as --key.
  EXPECT_EQ(shown, (std::vector<size_t>{2, 1, 0}));
  for (const auto& line : lines(prober.err())) {
    EXPECT_EQ(line.find(":CONSOLE"), std::string::npos) << line;
  }

  // The picture for the README.
  const std::string shot = program("tidetrend") + "-screenshot.png";
  TempDir profile2;
  Process snap(chromium(profile2, {"--screenshot=" + shot, "file://" + (root / "page.html")}));
  ASSERT_EQ(snap.wait(120s), 0) << snap.err();
  EXPECT_GT(read_file(shot).size(), 10000u);
}

// A recorder stopped for a while (SIGSTOP, then SIGCONT): the page lists
// the stall as a gap and no span of any signal is drawn across it.
TEST(TidetrendPage, AStalledRecorderIsAGap) {
  ASSERT_TRUE(exists(kChromium)) << "chromium is missing: bash scripts/install-deps.sh";
  QelboxRoot root("AI_01=D\nAI_02=D\nDI_01=B\n", "M_F_Speed=D\nM_F_Flag_01=B\n");
  {
    Process sim(root.command("tidesim", {"run", "--rate", "1000", "--seed", "5"}));
    Process rec(root.command("tidemark"));
    ASSERT_TRUE(wait_until([&] { return work_file_bytes(root.history_dir()) > 5000 || !rec.running(); }));
    rec.signal(SIGSTOP);
    std::this_thread::sleep_for(2500ms);
    rec.signal(SIGCONT);
    std::this_thread::sleep_for(2s);
    rec.signal(SIGINT);
    ASSERT_EQ(rec.wait(), 0) << rec.err();
    sim.signal(SIGINT);
    sim.wait();
  }
  const auto made = run(root.command("tidetrend", {"-o", "page.html"}));
  ASSERT_EQ(made.status, 0) << made.err;
  TempDir profile;
  Process browser(chromium(profile, {"--dump-dom", "file://" + (root / "page.html") + "#check"}));
  ASSERT_EQ(browser.wait(120s), 0) << browser.err();
  const std::string check = check_text(browser.out());
  std::vector<std::pair<double, double>> gaps;
  std::vector<std::array<double, 2>> spans;
  size_t values = 0;
  std::istringstream lines_in(check);
  for (std::string line; std::getline(lines_in, line);) {
    std::istringstream in(line);
    std::string what, name;
    in >> what;
    if (what == "error") ADD_FAILURE() << "script error on the page: " << line;
    if (what == "gap") gaps.push_back({number(in), number(in)});
    if (what == "chart" && contains(line, "kind value")) ++values;
    if (what == "span") {
      in >> name;
      spans.push_back({number(in), number(in)});
    }
  }
  ASSERT_EQ(gaps.size(), 1u) << check;
  const auto [from, to] = gaps[0];
  EXPECT_GT(to - from, 2.0) << check;
  EXPECT_LT(to - from, 10.0) << check;
  EXPECT_EQ(values, 3u) << check;
  ASSERT_FALSE(spans.empty()) << check;
  for (const auto& s : spans) EXPECT_FALSE(s[0] < to && s[1] > from) << s[0] << " " << s[1] << " crosses the gap";
}

// Any finite value is drawn: values so large that the chart's own
// arithmetic would overflow are clipped at +-1e300, and the chart says so.
TEST(TidetrendPage, ExtremeFiniteValuesAreDrawnAndSaid) {
  ASSERT_TRUE(exists(kChromium)) << "chromium is missing: bash scripts/install-deps.sh";
  QelboxRoot root;
  const double t0 = 1714608000.0;
  std::vector<Record> r = {header_at(t0, {"IORSH_AI_huge", "IORSH_AI_wide", "IORSH_AI_plain"})};
  for (int i = 1; i <= 60; ++i) {
    const double t = t0 + i;
    for (auto [k, lo, hi] :
         {std::tuple{"IORSH_AI_huge", 1.7e308 - i * 1e305, 1.7e308}, std::tuple{"IORSH_AI_wide", -1e308, 1e308}}) {
      Record a = range_at(t, lo, hi, k, t - 1);
      std::get<RangeRecord>(a).avg = lo / 2 + hi / 2;  // no overflow
      r.push_back(a);
    }
    r.push_back(range_at(t, i, i + 1, "IORSH_AI_plain", t - 1));
  }
  r.push_back(footer_at(t0 + 61));
  write_history_file(root / "extreme.msgpack.xz", r);
  const auto made = run(root.command("tidetrend", {"-o", "page.html", root / "extreme.msgpack.xz"}));
  ASSERT_EQ(made.status, 0) << made.err;
  TempDir profile;
  Process browser(chromium(profile, {"--dump-dom", "file://" + (root / "page.html") + "#check"}));
  ASSERT_EQ(browser.wait(120s), 0) << browser.err();
  const std::string dom = browser.out();
  const std::string check = check_text(dom);
  EXPECT_FALSE(contains(check, "error ")) << check;
  for (const char* name : {"IORSH_AI_huge", "IORSH_AI_wide", "IORSH_AI_plain"}) {
    EXPECT_TRUE(contains(check, std::string("chart ") + name + " drawn 1")) << name << "\n" << check;
  }
  // Said once per chart that clips: the two extreme ones.
  EXPECT_EQ(count(dom, "class=\"note clip-note\""), 2u) << dom.size();
  TempDir profile2;
  const std::string shot = program("tidetrend") + "-extreme.png";
  Process snap(chromium(profile2, {"--screenshot=" + shot, "file://" + (root / "page.html")}));
  EXPECT_EQ(snap.wait(120s), 0) << snap.err();
}

// The page as an operator uses it, driven through the DevTools protocol
// (page_driver.py): a history around midnight, read from 23:59 with
// --points 30 and one --group, looked at in windows 800 to 2560 px wide,
// zoomed to 3 s by a drag and panned across midnight by a shift-drag.
constexpr double kMidnight = 1714608000.0;  // 2024-05-02T00:00:00 UTC

std::vector<Record> midnight_history() {
  const double from = kMidnight - 120, to = kMidnight + 60;
  std::vector<Record> r = {header_at(from), value_at(from + 20, 7, "MEMSH_Setpoint")};
  for (int i = 0; from + 0.1 * i < to; ++i) {
    const double t = from + 0.1 * i;
    r.push_back(value_at(t, (i / 3) % 2, "IORSH_DI_01"));
    if (i % 5 == 0) {
      const double v = 5 + 4 * std::sin(i / 50.0);
      for (const auto& [k, off] : {std::pair{"IORSH_AI_01", 0.0}, std::pair{"IORSH_AI_02", 2.0}}) {
        Record a = range_at(t, v + off - 0.5, v + off + 0.5, k);
        std::get<RangeRecord>(a).t_prev = t - 0.5;
        r.push_back(a);
      }
    }
    if (i % 10 == 0) r.push_back(value_at(t, static_cast<int32_t>(t) - 2, "IORSH_LastData"));
    if (i % 20 == 0) r.push_back(value_at(t, 1797500000 + i / 20, "MEMSH_Counter"));  // large, not a time
  }
  r.push_back(footer_at(to));
  return r;
}

/// The driver's output: the value printed for each named step, in order.
std::multimap<std::string, std::string> drive(const QelboxRoot& root, const std::string& url,
                                              const std::string& steps) {
  write_file(root / "steps.json", steps);
  TempDir profile;
  Command c;
  c.argv = {"/usr/bin/python3", TIDETREND_PAGE_DRIVER, kChromium, profile.path(), url, root / "steps.json"};
  c.env = {{"TZ", "UTC"}};
  Process driver(c);
  EXPECT_EQ(driver.wait(180s), 0) << driver.err();
  std::multimap<std::string, std::string> out;
  for (const auto& line : lines(driver.out())) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) out.emplace(line.substr(0, tab), line.substr(tab + 1));
  }
  return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string part; std::getline(in, part, sep);) out.push_back(part);
  return out;
}

/// Every x-axis label fits its box and shows the time of day.
void expect_readable_axis(const std::multimap<std::string, std::string>& out, const std::string& when) {
  const auto found = out.equal_range("labels " + when);
  ASSERT_NE(found.first, found.second) << when;
  const std::regex time_of_day(R"(\d\d:\d\d)");
  for (const auto& label : split(found.first->second, '|')) {
    EXPECT_EQ(label.rfind("fits:", 0), 0u) << when << ": " << label;
    EXPECT_TRUE(std::regex_search(label, time_of_day)) << when << ": " << label;
  }
}

const char* const kHelpers = R"JS(
window.__t = {
  labels: function () {
    return Array.from(document.querySelectorAll('.dygraph-axis-label-x')).map(function (e) {
      return (e.scrollWidth <= e.clientWidth ? 'fits:' : 'clipped:') + e.textContent; }).join('|');
  },
  chart: function (name) {
    return tidetrend.charts.filter(function (c) {
      return c.pens.some(function (p) { return p.sig.name === name; }); })[0];
  },
  ylabels: function (name) {
    return Array.from(__t.chart(name).div.querySelectorAll('.dygraph-axis-label-y')).map(function (e) {
      return e.textContent; }).join('|');
  },
  at: function (name, t0, t1) {
    var c = __t.chart(name), r = c.div.getBoundingClientRect(), y = r.top + r.height / 2;
    return [r.left + c.g.toDomXCoord(t0 * 1000), y, r.left + c.g.toDomXCoord(t1 * 1000), y];
  },
  views: function () {
    var v = tidetrend.view(), same = tidetrend.charts.every(function (c) {
      var r = c.g.xAxisRange(); return r[0] === v[0] && r[1] === v[1]; });
    return v[0] / 1000 + ' ' + v[1] / 1000 + ' ' + (same ? 'shared' : 'apart') + ' ' +
           document.getElementById('range').textContent;
  }
};
'ok'
)JS";

std::string steps_json(const std::string& shots) {
  auto eval = [](const std::string& name, const std::string& expr) {
    std::string e;
    for (const char ch : expr) {
      if (ch == '"' || ch == '\\') e.push_back('\\');
      e += ch == '\n' ? std::string(" ") : std::string(1, ch);
    }
    return "{\"name\": \"" + name + "\", \"eval\": \"" + e + "\"},\n";
  };
  const std::string m = std::to_string(static_cast<long long>(kMidnight));
  std::string s = "[\n";
  s += "{\"size\": [1280, 900]},\n" + eval("helpers", kHelpers);
  s += eval("labels load", "__t.labels()");
  s += eval("views load", "__t.views()");
  s += "{\"screenshot\": \"" + shots + "-load.png\"},\n";
  for (const char* w : {"800", "2560"}) {
    s += std::string("{\"size\": [") + w + ", 900]},\n" + eval(std::string("labels ") + w, "__t.labels()");
  }
  s += "{\"size\": [1280, 900]},\n";
  s += eval("carried",
            "var c = __t.chart('MEMSH_Setpoint'), r = c.rows; [r.length, +r[0][0] / 1000, "
            "+r[r.length - 1][0] / 1000, r[0][1][1], c.box.textContent.indexOf('carried in') >= 0]"
            ".join(' ')");
  s += eval("boolean",
            "var c = __t.chart('IORSH_DI_01'), mids = {}; c.rows.forEach(function (r) { "
            "if (r[1]) mids[r[1][1]] = 1; }); [c.pens[0].sig.reduced, c.pens[0].sig.records, "
            "Object.keys(mids).sort().join(','), __t.ylabels('IORSH_DI_01')].join(' ')");
  s += eval("epoch", "__t.ylabels('IORSH_LastData')");
  s += eval("counter", "__t.ylabels('MEMSH_Counter')");
  s += eval("group",
            "var c = __t.chart('IORSH_AI_01'); [c.pens.map(function (p) { return p.sig.name; }).join(','), "
            "c.g.getColors().join(','), tidetrend.charts.length].join(' ')");
  s += eval("heights",
            "tidetrend.charts.map(function (c) { return (c.lane ? 'lane:' : 'chart:') + "
            "c.div.offsetHeight; }).join(' ') + ' bottom:' + "
            "Math.round(document.getElementById('charts').getBoundingClientRect().bottom) + "
            "' window:' + window.innerHeight");
  s += "{\"move\": \"var a = __t.at('MEMSH_Setpoint', " + m + ", " + m + "); [a[0], a[1]]\"},\n";
  s += eval("cursor",
            "document.getElementById('cursor').textContent + ' | ' + "
            "__t.chart('IORSH_LastData').legend.textContent");
  s += "{\"drag\": \"__t.at('IORSH_LastData', " + m + " - 5, " + m + " - 2)\"},\n";
  s += "{\"move\": [5, 5]},\n";
  s += eval("labels zoom", "__t.labels()") + eval("views zoom", "__t.views()");
  s += "{\"screenshot\": \"" + shots + "-zoom.png\"},\n";
  for (int i = 0; i < 2; ++i) {
    s += "{\"drag\": \"var a = __t.at('IORSH_LastData', " + m + " - 5, " + m +
         " - 2); [a[0] + (a[2] - a[0]) * 5 / 6, a[1], a[0] + (a[2] - a[0]) / 6, a[1]]\", \"shift\": true},\n";
  }
  s += "{\"move\": [5, 5]},\n";
  s += eval("labels pan", "__t.labels()") + eval("views pan", "__t.views()");
  s += "{\"screenshot\": \"" + shots + "-pan.png\"},\n";
  s += eval("together",
            "['IORSH_DI_01', 'MEMSH_Setpoint'].forEach(function (n) { "
            "__t.chart(n).box.querySelector('.pick').click(); }); "
            "document.getElementById('together').click(); var c = tidetrend.charts[0]; "
            "[c.pens.map(function (p) { return p.sig.name; }).join(','), !!c.g, tidetrend.charts.length]"
            ".join(' ')");
  s += "{\"screenshot\": \"" + shots + "-together.png\"}\n]\n";
  return s;
}

TEST(TidetrendPage, AnOperatorReadsItAtAGlance) {
  ASSERT_TRUE(exists(kChromium)) << "chromium is missing: bash scripts/install-deps.sh";
  QelboxRoot root;
  std::filesystem::create_directories(root.history_dir());
  write_history_file(root.history_dir() + "/signals.2024-05-01T23_58_00.msgpack.xz", midnight_history());
  const auto made = run(root.command("tidetrend", {"--since", "2024-05-01 23:59", "--until", "2024-05-02 00:01",
                                                   "--points", "30", "--group", "IORSH_AI_0[12]", "-o", "page.html"}));
  ASSERT_EQ(made.status, 0) << made.err;

  const auto out = drive(root, "file://" + (root / "page.html"), steps_json(program("tidetrend") + "-page"));
  for (const auto& [name, text] : out) EXPECT_NE(name, "console") << text;
  for (const char* when : {"load", "800", "2560", "zoom", "pan"}) expect_readable_axis(out, when);

  auto one = [&](const std::string& name) {
    const auto it = out.find(name);
    return it == out.end() ? std::string() : it->second;
  };
  auto view = [&](const std::string& when) {
    std::istringstream in(one("views " + when));
    double a = 0, b = 0;
    std::string shared, words;
    in >> a >> b >> shared;
    std::getline(in, words);
    return std::tuple{a, b, shared, words};
  };
  // The whole window, shown in words.
  auto [a, b, shared, words] = view("load");
  EXPECT_EQ(a, kMidnight - 60);
  EXPECT_EQ(b, kMidnight + 60);
  EXPECT_TRUE(contains(words, "2024-05-01 23:59:00.000 to 2024-05-02 00:01:00.000 (2.00 min")) << words;
  // A drag zooms every chart to the same 3 s, and the page says which.
  std::tie(a, b, shared, words) = view("zoom");
  EXPECT_NEAR(b - a, 3, 0.1);
  EXPECT_NEAR(a, kMidnight - 5, 0.1);
  EXPECT_EQ(shared, "shared");
  EXPECT_TRUE(contains(words, "23:59:5")) << words;
  // Two shift-drags of two thirds of the width pan across midnight.
  std::tie(a, b, shared, words) = view("pan");
  EXPECT_NEAR(b - a, 3, 0.1);
  EXPECT_LT(a, kMidnight);
  EXPECT_GT(b, kMidnight);
  EXPECT_EQ(shared, "shared");
  EXPECT_TRUE(contains(one("labels pan"), "2 May 00:00:00")) << "the date at midnight: " << one("labels pan");

  // A signal whose only record lies before --since: a line across the window.
  const auto carried = split(one("carried"), ' ');
  ASSERT_EQ(carried.size(), 5u) << one("carried");
  EXPECT_GE(std::stoi(carried[0]), 2);
  EXPECT_EQ(std::stod(carried[1]), kMidnight - 60);
  EXPECT_EQ(std::stod(carried[2]), kMidnight + 60);
  EXPECT_EQ(carried[3], "7");
  EXPECT_EQ(carried[4], "true") << "marked as carried in";
  // A boolean with more records than points: steps of 0 and 1 in an OFF/ON lane.
  EXPECT_EQ(one("boolean"), "true 1200 0,1 OFF|ON");
  // Epoch seconds: distinct labels, each a time of day.
  const auto epoch = split(one("epoch"), '|');
  EXPECT_GE(epoch.size(), 2u) << one("epoch");
  EXPECT_EQ(std::set<std::string>(epoch.begin(), epoch.end()).size(), epoch.size()) << one("epoch");
  for (const auto& l : epoch) EXPECT_TRUE(std::regex_search(l, std::regex(R"(^\d\d:\d\d)"))) << l;
  // A large counter: plain digits, no two labels alike.
  const auto counter = split(one("counter"), '|');
  EXPECT_GE(counter.size(), 2u) << one("counter");
  EXPECT_EQ(std::set<std::string>(counter.begin(), counter.end()).size(), counter.size()) << one("counter");
  for (const auto& l : counter) EXPECT_TRUE(std::regex_match(l, std::regex(R"(17975000\d\d)"))) << l;
  // --group: two signals in one chart with two colours; five charts in all.
  const auto group = split(one("group"), ' ');
  ASSERT_EQ(group.size(), 3u) << one("group");
  EXPECT_EQ(group[0], "IORSH_AI_01,IORSH_AI_02");
  const auto colors = split(group[1], ',');
  ASSERT_EQ(colors.size(), 2u);
  EXPECT_NE(colors[0], colors[1]);
  EXPECT_EQ(group[2], "5");
  // Five charts share the window's height (the lane stays compact).
  std::map<std::string, int> px;
  for (const auto& h : split(one("heights"), ' ')) {
    const int v = std::stoi(h.substr(h.find(':') + 1));
    const std::string what = h.substr(0, h.find(':'));
    if (what == "lane") {
      EXPECT_LT(v, 100) << h;
    }
    if (what == "chart") {
      EXPECT_GT(v, 100) << h;
    }
    px[what] = v;
  }
  EXPECT_LE(px["bottom"], px["window"]) << one("heights");
  EXPECT_GT(px["bottom"], px["window"] - 40) << one("heights");
  // One readout of the cursor's time; the legends show the values there.
  EXPECT_TRUE(contains(one("cursor"), "Cursor at 2024-05-02 00:00:00.")) << one("cursor");
  // Ticked on the page and shown together: a new chart on top.
  EXPECT_EQ(one("together"), "IORSH_DI_01,MEMSH_Setpoint true 6");
  EXPECT_TRUE(std::regex_search(one("cursor"), std::regex(R"(\| \d\d:\d\d:\d\d\.\d{3} \([^)]* old\))")))
      << "the epoch value and its age: " << one("cursor");
}

/// `text` as a JSON string (line feeds as spaces, as the page driver's
/// expressions take them).
std::string json_quote(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out += ch == '\n' ? ' ' : ch;
  }
  return out + "\"";
}

/// "2024-05-02 00:01:30.500": seconds after midnight, 90.5.
double seconds_after_midnight(const std::string& cell) {
  return 3600 * std::stod(cell.substr(11, 2)) + 60 * std::stod(cell.substr(14, 2)) + std::stod(cell.substr(17));
}

/// The rows of a CSV file without quoted cells, split at commas.
std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  for (std::string line : lines(text)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> cells = split(line, ',');
    if (!line.empty() && line.back() == ',') cells.emplace_back();
    out.push_back(cells);
  }
  return out;
}

// "Download CSV" saves what the page shows: the signals shown over the
// view, one row per point drawn, the time as spreadsheets read it in the
// zone the page shows. Checked against the records the page was made of,
// in local time (UTC here) and, zoomed in, in UTC.
TEST(TidetrendPage, DownloadCsvSavesTheView) {
  ASSERT_TRUE(exists(kChromium)) << "chromium is missing: bash scripts/install-deps.sh";
  QelboxRoot root;
  const double t0 = kMidnight;
  std::vector<Record> r = {header_at(t0, {"IORSH_AI_01", "MEMSH_G_Operation"})};
  for (int i = 1; i <= 120; ++i) {
    Record a = range_at(t0 + i, i, i + 1, "IORSH_AI_01", t0 + i - 1);
    std::get<RangeRecord>(a).avg = i + 0.5;
    r.push_back(a);
    if (i % 10 == 0) r.push_back(value_at(t0 + i, i / 10 % 2, "MEMSH_G_Operation"));
  }
  r.push_back(footer_at(t0 + 121));
  write_history_file(root / "two.msgpack.xz", r);
  ASSERT_EQ(run(root.command("tidetrend", {"-o", "page.html", root / "two.msgpack.xz"})).status, 0);

  TempDir downloads;
  const std::string m = std::to_string(static_cast<long long>(t0));
  std::string steps = "[{\"size\": [1280, 900]},\n{\"name\": \"helpers\", \"eval\": " + json_quote(kHelpers) + "},\n";
  steps += "{\"cdp\": \"Page.setDownloadBehavior\", \"params\": {\"behavior\": \"allow\", \"downloadPath\": \"" +
           downloads.path() + "\"}},\n";
  steps += "{\"click\": \"#download\"},\n{\"sleep\": 1},\n";
  steps += "{\"click\": \"#utc\"},\n";
  steps += "{\"drag\": \"__t.at('IORSH_AI_01', " + m + " + 30, " + m + " + 60)\"},\n{\"move\": [5, 5]},\n";
  steps += "{\"name\": \"view\", \"eval\": \"tidetrend.view().map(function (x) { return x / 1000; }).join(' ')\"},\n";
  steps += "{\"click\": \"#download\"},\n{\"sleep\": 1},\n";
  steps += "{\"screenshot\": \"" + program("tidetrend") + "-download.png\"}\n]\n";
  const auto out = drive(root, "file://" + (root / "page.html"), steps);
  for (const auto& [name, text] : out) EXPECT_NE(name, "console") << text;

  std::vector<std::string> files;
  ASSERT_TRUE(wait_until([&] {
    files = list_dir(downloads.path());
    return files.size() == 2 &&
           std::none_of(files.begin(), files.end(), [](const std::string& f) { return f.ends_with(".crdownload"); });
  })) << files.size();
  std::sort(files.begin(), files.end());  // "trend 2024-05-02 00-00-00.csv", then the zoomed one
  EXPECT_EQ(files[0], "trend 2024-05-02 00-00-00.csv");

  // The whole page in local time (the browser runs in UTC).
  const auto whole = csv_rows(read_file(downloads / files[0]));
  ASSERT_GE(whole.size(), 2u);
  EXPECT_EQ(whole[0], (std::vector<std::string>{"time (UTC)", "utc_offset", "IORSH_AI_01 mean", "IORSH_AI_01 min",
                                                "IORSH_AI_01 max", "MEMSH_G_Operation value", "MEMSH_G_Operation min",
                                                "MEMSH_G_Operation max"}));
  int ranges = 0, values = 0;
  for (size_t n = 1; n < whole.size(); ++n) {
    const auto& row = whole[n];
    ASSERT_EQ(row.size(), 8u) << n;
    EXPECT_EQ(row[1], "+00:00");
    EXPECT_EQ(row[0].substr(0, 11), "2024-05-02 ") << row[0];
    if (!row[2].empty()) {  // range i covers second i - 1 to i, drawn at its middle
      ++ranges;
      const double i = seconds_after_midnight(row[0]) + 0.5;
      EXPECT_EQ(std::stod(row[2]), i + 0.5) << row[0];
      EXPECT_EQ(std::stod(row[3]), i) << row[0];
      EXPECT_EQ(std::stod(row[4]), i + 1) << row[0];
    }
    if (!row[5].empty()) ++values;
  }
  EXPECT_EQ(ranges, 120);
  EXPECT_GE(values, 12);

  // Zoomed to half a minute, in UTC: only the points of the view.
  const auto view = split(out.find("view")->second, ' ');
  ASSERT_EQ(view.size(), 2u);
  const auto zoomed = csv_rows(read_file(downloads / files[1]));
  ASSERT_GE(zoomed.size(), 2u);
  EXPECT_EQ(zoomed[0][0], "time (UTC)");
  EXPECT_EQ(zoomed[0][1], "IORSH_AI_01 mean");
  EXPECT_LT(zoomed.size(), whole.size() / 2);
  for (size_t n = 1; n < zoomed.size(); ++n) {
    const double s = kMidnight + seconds_after_midnight(zoomed[n][0]);
    EXPECT_GE(s, std::stod(view[0]) - 0.001) << zoomed[n][0];
    EXPECT_LE(s, std::stod(view[1]) + 0.001) << zoomed[n][0];
  }
}

}  // namespace
}  // namespace tidemark::testing
