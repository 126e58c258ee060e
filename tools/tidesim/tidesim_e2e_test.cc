// tidesim as a program: init writes the definition files, run publishes
// values into the region whichever of it and the recorder's client comes
// first, and never writes an item header.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>

#include "qellibsh/libsh.h"
#include "support/process.h"
#include "support/shm.h"

namespace tidemark::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The four value bytes of a record, which start 264 bytes into it: for record 2 these are region
// bytes 920 to 923.
std::string counter_bytes(const std::string& region, size_t record) { return region.substr(record * 328 + 264, 4); }

// Index of the record named `name` in the definition files of `root`.
size_t record_of(const QelboxRoot& root, const std::string& name) {
  // The order IORSH, then MEMSH decides the index, so it has to be the order in which tidesim lays
  // out the records.
  const auto items = qellibsh::read_item_definitions({{"IORSH", root / "iorsh.mem"}, {"MEMSH", root / "memsh.mem"}});
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].name == name) return i;
  }
  // ADD_FAILURE marks the test as failed but does not leave the function, hence the return of a
  // valid index after it.
  ADD_FAILURE() << name << " not defined";
  return 0;
}

TEST(TidesimInit, WritesBothFilesOnceAndCreatesTheLogDirectory) {
  TempDir dir;
  const std::string root = dir / "qelbox";
  Command cmd;
  cmd.argv = {program("tidesim"), "init", "--analog-inputs", "3", "--digital",        "2",
              "--memsh",          "2",    "--strings",       "1", "--analog-outputs", "0"};
  cmd.env = {{"QELBOX_ROOT", root}, {"TIDEMARK_LOG", std::nullopt}};
  auto r = run(cmd);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "wrote " + root + "/iorsh.mem\nwrote " + root + "/memsh.mem\n");
  EXPECT_TRUE(exists(root + "/log/tidesim.log"));
  const std::string iorsh = read_file(root + "/iorsh.mem");
  for (const char* line : {"AI_01=D", "AI_03=D", "DI_01=B", "DI_02=O", "Text_01=$", "LastData=D", "LastContact=D",
                           "watchdog=L", "IORConnectIndikator=B", "Counter=L"}) {
    // The newlines on both sides make this match a whole line, so a longer key that ends in the
    // same text does not count.
    EXPECT_THAT(iorsh, HasSubstr(std::string("\n") + line + "\n"));
  }
  EXPECT_THAT(read_file(root + "/memsh.mem"), HasSubstr("\nG_Operation=W\n[machine]\nM_F_Flag_01=B\n"));

  // One file now holds foreign content and the other is gone. The second init has to decide for
  // each file separately: it writes the missing one again and keeps the existing one.
  write_file(root + "/memsh.mem", "mine=D\n");
  std::filesystem::remove(root + "/iorsh.mem");
  r = run(cmd);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "wrote " + root + "/iorsh.mem\n" + root + "/memsh.mem exists, left as it is\n");
  EXPECT_EQ(read_file(root + "/memsh.mem"), "mine=D\n");
}

TEST(TidesimRun, CreatesTheRegionAndPublishesWithoutWritingHeaders) {
  QelboxRoot root;
  std::filesystem::remove(root / "iorsh.mem");
  std::filesystem::remove(root / "memsh.mem");
  ASSERT_EQ(run(root.command("tidesim", {"init"})).status, 0);
  const size_t counter = record_of(root, "IORSH_Counter");

  Process p(root.command("tidesim", {"run", "--seed", "5"}));
  // A shared-memory object has size 0 between its creation and its sizing, so existence alone does
  // not mean that it can be read as records.
  ASSERT_TRUE(wait_until([&] { return shm_exists(root.shm()) && read_shm(root.shm())->size() > 0; }));
  std::string first;
  // Two waits are needed: the first takes a snapshot once the count has left zero, the second sees
  // a later count and so shows that publishing goes on.
  ASSERT_TRUE(wait_until([&] {
    first = *read_shm(root.shm());
    return counter_bytes(first, counter) != std::string(4, '\0');
  }));
  ASSERT_TRUE(
      wait_until([&] { return counter_bytes(*read_shm(root.shm()), counter) != counter_bytes(first, counter); }));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.err();
  // MatchesRegex has to match the whole output, so any further line would fail. The four groups
  // add up to the total: 14 + 9 + 2 + 10 = 35.
  EXPECT_THAT(p.out(), MatchesRegex("tidesim: publishing 35 items \\(14 analog, 9 digital, 2 "
                                    "strings, 10 other\\) in shared-memory region \"/" +
                                    root.shm() + "\" at 1000 updates/s, seed 5\n"));
  // The process has ended by now, so this also shows that the region outlives it.
  const std::string region = *read_shm(root.shm());
  ASSERT_EQ(region.size(), 35u * 328);
  for (size_t i = 0; i < 35; ++i) {
    // tidesim created this region itself and no client has filled in headers, so all 264 bytes
    // before each value must still be zero.
    EXPECT_TRUE(region.substr(i * 328, 264) == std::string(264, '\0')) << "header of record " << i;
  }
}

TEST(TidesimRun, RecorderFirstKeepsTheHeadersAndSeesValuesChange) {
  // Four IORSH and two MEMSH items give six records: index 0 is AI_1 and index 2 is Counter.
  QelboxRoot root("AI_1=D\nDI_1=B\nCounter=L\nText_1=$\n", "G_Operation=W\nM_F_x=M\n");
  ::setenv("QELBOX_SHM_NAME", root.shm().c_str(), 1);
  // The client runs inside the test process and takes the region name from the environment, so the
  // variable is set just for this call. Loading before tidesim starts makes the client the first
  // to use the region.
  const auto items = qellibsh::load_items({{"IORSH", root / "iorsh.mem"}, {"MEMSH", root / "memsh.mem"}});
  ::unsetenv("QELBOX_SHM_NAME");
  ASSERT_EQ(items.size(), 6u);
  std::string headers;
  // Collects only the 264 bytes before each value, since the values are expected to change during
  // the run.
  for (size_t i = 0; i < 6; ++i) headers += read_shm(root.shm())->substr(i * 328, 264);

  // The 60 seconds are just an upper limit; SIGINT normally ends the run much sooner.
  Process p(root.command("tidesim", {"run", "--rate", "200", "--duration", "60"}));
  // tidesim may or may not have published by this read. Either way the wait below needs only a
  // later change.
  const auto first = items[2].value();
  EXPECT_TRUE(wait_until([&] { return items[2].value() != first; })) << p.err();
  EXPECT_TRUE(wait_until([&] { return items[0].value() != qellibsh::LibShItemRawValue::Double(0); }));
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0) << p.err();

  std::string after;
  for (size_t i = 0; i < 6; ++i) after += read_shm(root.shm())->substr(i * 328, 264);
  EXPECT_TRUE(after == headers);
  EXPECT_EQ(items[2].name(), "IORSH_Counter");
  EXPECT_TRUE(items[2].value().v.index() == 2);  // Long, as its header says
  EXPECT_THAT(read_file(root.log_file("tidesim")), HasSubstr("[INFO] stopped after "));
}

TEST(TidesimRun, DurationEndsTheRun) {
  QelboxRoot root;
  // No signal is sent here: run returns only because the program stops by itself after 0.3
  // seconds. The three default items leave a region of 984 bytes behind.
  const auto r = run(root.command("tidesim", {"run", "--duration", "0.3"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_shm(root.shm())->size(), 3u * 328);
}

TEST(TidesimRun, BadCommandLinesAndRegionsAreRefused) {
  QelboxRoot root;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{},
                                                                                    {"bogus"},
                                                                                    {"run", "--rate", "0"},
                                                                                    {"run", "--rate", "x"},
                                                                                    {"run", "--duration", "-1"},
                                                                                    {"init", "--digital", "-3"},
                                                                                    {"run", "--seed", "abc"},
                                                                                    {"run", "extra"}}) {
    const auto r = run(root.command("tidesim", args));
    // Status 2 stands for a bad command line, while the failures further down, in the region or
    // the definition files, end with 101.
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_FALSE(r.err.empty());
  }
  // Some of these commands are "run" with a bad option, so arguments must be checked before the
  // region is created.
  EXPECT_FALSE(shm_exists(root.shm()));

  write_shm(root.shm(), std::string(328, 'x'));  // shorter than the 3 items need
  auto r = run(root.command("tidesim", {"run", "--duration", "5"}));
  EXPECT_EQ(r.status, 101);
  EXPECT_THAT(r.err, HasSubstr("is 328 bytes long, shorter than the 984 bytes"));
  // The region that is too short is neither enlarged nor written to: its 328 bytes stay as they
  // were.
  EXPECT_EQ(*read_shm(root.shm()), std::string(328, 'x'));

  // The short region still exists, yet the error expected now is about the missing file, so the
  // definitions have to be checked before the region.
  std::filesystem::remove(root / "iorsh.mem");
  r = run(root.command("tidesim", {"run"}));
  EXPECT_EQ(r.status, 101);
  EXPECT_THAT(r.err, HasSubstr(root / "iorsh.mem" + " does not exist: run \"tidesim init\" first"));
}

}  // namespace
}  // namespace tidemark::testing
