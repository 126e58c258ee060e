// The reader over history files that the real recorder wrote beside the
// simulator.

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "support/history.h"
#include "support/process.h"

namespace tidemark::testing {
namespace {

using namespace std::chrono_literals;

TEST(TidescanRecorder, OutputIsTheJsonFormOfTheRecordedRecords) {
  QelboxRoot root("AI_1=D\nAI_2=D\nDI_1=B\nDI_2=W\n", "G_Operation=W\nM_F_Speed=D\n");
  Process sim(root.command("tidesim", {"run", "--rate", "500", "--seed", "7"}));
  Process rec(root.command("tidemark"));
  // Two files: one rotation once the first holds some records, then a stop.
  auto work_bytes = [&] { return work_file_bytes(root.history_dir()); };
  ASSERT_TRUE(wait_until([&] { return work_bytes() > 3000 || !rec.running(); })) << rec.err();
  write_file(root / "rotate", "");
  const std::regex finished(R"(signals\..*\.msgpack\.xz)");
  auto finished_count = [&] {
    size_t n = 0;
    for (const auto& name : history_list(root.history_dir())) n += std::regex_match(name, finished);
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return (finished_count() == 1 && work_bytes() > 3000) || !rec.running(); }))
      << rec.err();
  rec.signal(SIGINT);
  ASSERT_EQ(rec.wait(), 0) << rec.err();
  sim.signal(SIGINT);
  sim.wait();

  std::vector<std::string> files;
  for (const auto& name : history_list(root.history_dir())) files.push_back(root.history_dir() + "/" + name);
  ASSERT_EQ(files.size(), 2u);
  std::string all;
  for (const auto& f : files) {
    const std::vector<Record> records = decode_records(xz_decompress(read_file(f)));
    ASSERT_GT(records.size(), 3u) << f;
    EXPECT_EQ(msgpack_bytes(records), xz_decompress(read_file(f))) << f << ": every byte is a record";
    EXPECT_EQ(records.front().index(), 0u) << "a header first";
    EXPECT_EQ(records.back().index(), 3u) << "a footer last";
    const auto r = run(root.command("tidescan", {f}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out), lines(json_lines(records))) << f;
    all += r.out;
  }
  // Without names: the history directory in start order.
  const auto r = run(root.command("tidescan", {}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, all);
}

}  // namespace
}  // namespace tidemark::testing
