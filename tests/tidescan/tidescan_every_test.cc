// tidescan --every: one row per interval, one column per signal, each cell a
// statistic of the signal over the interval. Checked against a brute-force
// computation from the decoded records of a real recording with a rotation
// and a stall, and by hand across a daylight-saving change.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <thread>

#include "support/history.h"
#include "support/process.h"
#include "support/text.h"
#include "support/trend_reference.h"

namespace tidemark::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> cells_of(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at; (at = line.find(',', from)) != std::string::npos; from = at + 1)
    out.push_back(line.substr(from, at - from));
  out.push_back(line.substr(from));
  return out;
}

std::string utc_text(double t) {
  const auto whole = static_cast<std::time_t>(t);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", std::gmtime(&whole));
  return text;
}

/// The stretches of a file where the recorder was not sampling: a pause of
/// more than a second between records after which every range signal seen
/// before it starts a new range (none reaches back into it), up to the
/// first sample after it.
std::vector<std::pair<double, double>> stalls_of(const std::vector<Record>& file) {
  std::vector<std::pair<double, double>> out;
  std::vector<double> times;
  for (const Record& r : file) times.push_back(get_t(r));
  std::sort(times.begin(), times.end());
  for (size_t k = 0; k + 1 < times.size(); ++k) {
    const double from = times[k];
    if (times[k + 1] - from <= 1) continue;
    std::map<std::string, double> next_start;  // per range signal seen before: its next range's start
    for (const Record& r : file) {
      const auto* g = std::get_if<RangeRecord>(&r);
      if (g && g->t <= from) next_start.emplace(g->k, INFINITY);
    }
    for (const Record& r : file) {
      const auto* g = std::get_if<RangeRecord>(&r);
      if (!g || g->t <= from || !next_start.count(g->k)) continue;
      double& start = next_start[g->k];
      start = std::min(start, g->t_prev && *g->t_prev <= g->t ? *g->t_prev : g->t);
    }
    double to = times[k + 1];
    bool stall = !next_start.empty();
    for (const auto& [k2, start] : next_start) {
      stall = stall && start > from;
      to = std::min(to, start);
    }
    if (stall && to - from > 1) out.emplace_back(from, to);
  }
  return out;
}

TEST(TidescanEvery, EachCellIsTheStatisticOfTheRecordsOfItsInterval) {
  QelboxRoot root("AI_01=D\nAI_02=D\nDI_01=B\n", "G_Operation=W\n");
  Process sim(root.command("tidesim", {"run", "--rate", "200", "--seed", "11"}));
  Process rec(root.command("tidemark"));
  ASSERT_TRUE(wait_until([&] { return work_file_bytes(root.history_dir()) > 2000 || !rec.running(); })) << rec.err();
  std::this_thread::sleep_for(5s);
  write_file(root / "rotate", "");
  std::this_thread::sleep_for(5s);
  rec.signal(SIGSTOP);  // a stall of about 5 s
  std::this_thread::sleep_for(5s);
  rec.signal(SIGCONT);
  std::this_thread::sleep_for(5s);
  rec.signal(SIGINT);
  ASSERT_EQ(rec.wait(), 0) << rec.err();
  sim.signal(SIGINT);
  sim.wait();

  std::vector<std::vector<Record>> files = decoded_history_files(root.history_dir());
  ASSERT_EQ(files.size(), 2u);
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return get_t(a[0]) < get_t(b[0]); });
  std::vector<std::pair<double, double>> stalls = stalls_of(files[0]);
  const auto later = stalls_of(files[1]);
  ASSERT_FALSE(later.empty()) << "no stall in the second file";
  stalls.insert(stalls.end(), later.begin(), later.end());
  const double since = std::floor(get_t(files[0][0])) + 1, until = std::ceil(get_t(files[1].back()));
  const double second_file = get_t(files[1][0]);

  // Whole intervals: the first starts at the even second at or before --since.
  const double origin = std::floor(since / 2) * 2, end = std::ceil(until / 2) * 2;
  auto spans = reference_spans(files, origin, end);
  cut_at_gaps(spans, stalls);
  const std::vector<std::string> names = {"IORSH_AI_01", "IORSH_AI_02", "IORSH_DI_01", "MEMSH_G_Operation"};
  const struct {
    const char* stat;
    double RefBucket::*field;  // nullptr: the mean
  } stats[] = {{"mean", nullptr}, {"min", &RefBucket::min}, {"max", &RefBucket::max}, {"last", &RefBucket::end}};
  for (const auto& stat : stats) {
    const auto r = run(root.command("tidescan", {"--every", "2s", "--since", "@" + std::to_string(since), "--until",
                                                 "@" + std::to_string(until), "--stat", stat.stat, "--csv"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> rows = lines(r.out);
    ASSERT_EQ(cells_of(rows[0]), (std::vector<std::string>{"time (UTC)", names[0], names[1], names[2], names[3]}));
    ASSERT_EQ(rows.size(), static_cast<size_t>((end - origin) / 2) + 1) << r.out;
    bool straddled = false, empty = false;
    for (size_t i = 0; i + 1 < rows.size(); ++i) {
      const std::vector<std::string> row = cells_of(rows[i + 1]);
      const double start = origin + 2.0 * static_cast<double>(i);
      ASSERT_EQ(row.size(), 5u) << rows[i + 1];
      EXPECT_EQ(row[0], utc_text(start) + ".000");
      straddled = straddled || (start < second_file && second_file < start + 2);
      empty = empty || std::all_of(row.begin() + 1, row.end(), [](const auto& c) { return c.empty(); });
      for (size_t j = 0; j < names.size(); ++j) {
        const auto cells = reference_buckets(spans[names[j]], origin, 2);
        const auto it = cells.find(i);
        std::string where = std::string(stat.stat) + " " + row[0] + " " + names[j] + " (start " +
                            std::to_string(start) + "; second file " + std::to_string(second_file) + "; last " +
                            std::to_string(get_t(files[1].back())) + "; stalls";
        for (const auto& [a, b] : stalls) where += " " + std::to_string(a) + "-" + std::to_string(b);
        where += ")";
        if (it == cells.end()) {
          EXPECT_EQ(row[j + 1], "") << where;
          continue;
        }
        ASSERT_FALSE(row[j + 1].empty()) << where;
        const double want = stat.field ? it->second.*stat.field : it->second.mean;
        EXPECT_NEAR(std::stod(row[j + 1]), want, 1e-9 * std::max(1.0, std::fabs(want))) << where;
      }
    }
    EXPECT_TRUE(straddled) << "no interval holds the start of the second file";
    EXPECT_TRUE(empty) << "no interval lies wholly in the stall";
  }
}

// A day of local time is midnight to midnight: 25 hours on the day of the
// fall-back. The exact CSV form: the zone in the header, each row's offset,
// an empty cell where nothing was recorded; and the JSON form.
TEST(TidescanEvery, LocalDaysAcrossAFallBack) {
  QelboxRoot root;
  std::filesystem::create_directories(root.history_dir());
  constexpr double kSat = 1792792800;  // 2026-10-24T00:00:00+02:00
  constexpr double kSun = kSat + 86400, kMon = kSun + 25 * 3600;
  write_history_file(root.history_dir() + "/signals.20261024000000.msgpack.xz",
                     {header_at(kSat, {"MEMSH_V"}), value_at(kSat, 1, "MEMSH_V"), value_at(kSun, 2, "MEMSH_V"),
                      value_at(kMon, 4, "MEMSH_V"), value_at(kMon + 43200, 6, "MEMSH_V"), footer_at(kMon + 86400)});
  auto in_berlin = [&](std::vector<std::string> args) {
    Command c = root.command("tidescan", std::move(args));
    c.env.push_back({"TZ", "Europe/Berlin"});
    return run(c);
  };
  const auto csv = in_berlin({"--every", "1d", "--local", "--since", "2026-10-24", "--until", "2026-10-28", "--csv"});
  EXPECT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out,
            "time (Europe/Berlin),utc_offset,MEMSH_V\r\n"
            "2026-10-24 00:00:00.000,+02:00,1.0\r\n"
            "2026-10-25 00:00:00.000,+02:00,2.0\r\n"
            "2026-10-26 00:00:00.000,+01:00,5.0\r\n"
            "2026-10-27 00:00:00.000,+01:00,\r\n");
  const auto last =
      in_berlin({"--every", "1d", "--local", "--since", "2026-10-25", "--until", "2026-10-27", "--stat", "last"});
  EXPECT_EQ(last.out, "{\"t\":" + std::to_string(static_cast<long long>(kSun)) +
                          ".0,\"v\":{\"MEMSH_V\":2.0}}\n"
                          "{\"t\":" +
                          std::to_string(static_cast<long long>(kMon)) + ".0,\"v\":{\"MEMSH_V\":6.0}}\n");
  // Usage: a length that is none, --every without --since, --stat without --every.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--every", "1w", "--since", "-1d"},
                                             {"--every", "1m"},
                                             {"--stat", "max"},
                                             {"--every", "1m", "--since", "-1d", "--stat", "median"},
                                             {"--every", "1s", "--since", "-30d"}}) {
    EXPECT_EQ(in_berlin(args).status, 2) << args[0] << " " << args[1];
  }
}

}  // namespace
}  // namespace tidemark::testing
