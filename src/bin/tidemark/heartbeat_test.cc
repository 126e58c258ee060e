#include "heartbeat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tidemark {
namespace {

using namespace std::chrono_literals;
using Instant = Heartbeat::Instant;

// 100 passes a second of 3 records each, on a made-up time line.
void run_passes(Heartbeat& hb, Instant& now, std::chrono::seconds span, uint64_t& bytes) {
  for (auto end = now + span; now < end;) {
    now += 10ms;
    bytes += 30;
    hb.pass_done(now, 3, bytes);
  }
}

TEST(Heartbeat, OneLineEveryPeriodAndOneAtEachRotation) {
  std::vector<std::string> out;
  Heartbeat hb(60s, [&](const std::string& line) { out.push_back(line); });
  Instant now{};
  uint64_t bytes = 0;
  hb.file_opened("/h/signals.1.msgpack", now);
  run_passes(hb, now, 59s, bytes);
  EXPECT_TRUE(out.empty());
  run_passes(hb, now, 1s, bytes);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0],
            "heartbeat: /h/signals.1.msgpack_: 180000 bytes written; 300.0 records/s and "
            "100.0 passes/s over the last 60 s");

  // A rotation 20 s later: the left file gets its line, its rates over those 20 s.
  run_passes(hb, now, 20s, bytes);
  hb.file_opened("/h/signals.2.msgpack", now);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1],
            "heartbeat: /h/signals.1.msgpack_: 240000 bytes written; 300.0 records/s and "
            "100.0 passes/s over the last 20 s");
  // A loop that stood still for half of the next period shows half the rate.
  now += 30s;
  bytes = 0;
  run_passes(hb, now, 30s, bytes);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2],
            "heartbeat: /h/signals.2.msgpack_: 90000 bytes written; 150.0 records/s and "
            "50.0 passes/s over the last 60 s");
}

TEST(Heartbeat, StatusHasTheFileTotalsAndTheRatesSinceTheLastStatus) {
  Heartbeat hb(600s, [](const std::string&) {});
  Instant now{};
  EXPECT_EQ(hb.status(now), "");
  uint64_t bytes = 0;
  hb.file_opened("/h/signals.1.msgpack", now);
  run_passes(hb, now, 2s, bytes);
  EXPECT_EQ(hb.status(now),
            "writing /h/signals.1.msgpack_: 600 records (6000 bytes); 100.0 passes/s, "
            "300.0 records/s");
  now += 1s;  // no pass: the rates since the last status fall
  run_passes(hb, now, 1s, bytes);
  EXPECT_EQ(hb.status(now),
            "writing /h/signals.1.msgpack_: 900 records (9000 bytes); 50.0 passes/s, "
            "150.0 records/s");
}

}  // namespace
}  // namespace tidemark
