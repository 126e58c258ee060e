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
#include <regex>
#include <sstream>

#include "support/history.h"
#include "support/process.h"
#include "support/trend_reference.h"

namespace tidemark::testing {
namespace {

using namespace std::chrono_literals;

const char* const kChromium = "/usr/bin/chromium";

/// chromium, headless, as root and with nothing fetched or kept.
Command chromium(const TempDir& profile, std::vector<std::string> args) {
  Command c;
  c.argv = {kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile.path(), "--enable-logging=stderr", "--v=0",
            "--window-size=1280,1500", "--hide-scrollbars"};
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
    ASSERT_TRUE(wait_until([&] { return list_dir(root.history_dir()).size() >= 3 || !rec.running(); }));
    ASSERT_TRUE(wait_until([&] { return work_bytes() > 50000 || !rec.running(); })) << rec.err();
    rec.signal(SIGINT);
    ASSERT_EQ(rec.wait(), 0) << rec.err();
    sim.signal(SIGINT);
    sim.wait();
  }
  std::vector<std::vector<Record>> files;
  for (const auto& name : list_dir(root.history_dir())) {
    files.push_back(decode_records(xz_decompress(read_file(root.history_dir() + "/" + name))));
  }
  ASSERT_EQ(files.size(), 2u);

  const auto made = run(root.command("tidetrend", {"--points", "30", "-o", "page.html"}));
  ASSERT_EQ(made.status, 0) << made.err;

  TempDir profile;
  Process browser(chromium(profile, {"--dump-dom", "file://" + (root / "page.html")}));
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
      in >> word >> c.drawn >> word >> c.rows >> word >> c.reduced;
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
      EXPECT_TRUE(near(held[1], b.mean)) << "cell " << cell << ": " << held[1] << " vs " << b.mean;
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
    c.forEach(function (x) { var r = x.g.xAxisRange(); out.push(tag + ' ' + x.sig.name + ' ' + r[0] + ' ' + r[1]); });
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
  EXPECT_EQ(shown, (std::vector<size_t>{2, 1}));  // a glob, then a part of a name in any case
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

}  // namespace
}  // namespace tidemark::testing
