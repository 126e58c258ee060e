// The recorder started and run the way an operator, a service manager or an
// attacker might: closed standard descriptors, a shared region that goes away
// or is replaced under it, a FIFO as control file, definition files from
// other editors, the leftover of a crashed fixed-name run. Each set-up checks
// the exit status, what the log says, and that nothing recorded is lost.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "record/codec.h"
#include "support/history.h"
#include "support/process.h"
#include "support/shm.h"
#include "support/text.h"

namespace tidemark::testing {
namespace {

using namespace std::chrono_literals;

const std::string kOpen = "open_and_init_files ";

// The finished history files of the root, in name order.
std::vector<std::string> finished_files(const QelboxRoot& root) {
  std::vector<std::string> out = {};
  for (const auto& n : history_list(root.history_dir())) {
    if (std::regex_match(n, std::regex(R"(signals\.\d{14}(_\d{3})?\.msgpack\.xz)"))) {
      out.push_back(root.history_dir() + "/" + n);
    }
  }
  return out;
}

std::vector<Record> records_of(const std::string& xz_path) { return decode_records(xz_decompress(read_file(xz_path))); }

// One complete file: a header first, a footer last, and the closing snapshot
// (one forced record per key) just before the footer.
void expect_complete_file(const std::string& path) {
  const auto recs = records_of(path);
  ASSERT_GE(recs.size(), 2u) << path;
  ASSERT_TRUE(std::holds_alternative<HeaderRecord>(recs.front())) << path;
  EXPECT_TRUE(std::holds_alternative<FooterRecord>(recs.back())) << path;
  const size_t keys = std::get<HeaderRecord>(recs.front()).keys.size();
  ASSERT_GE(recs.size(), 2 * keys + 2) << path;
  EXPECT_EQ(get_t(recs[recs.size() - 2]), get_t(recs.back())) << path;
}

// A region as a publisher makes it: `items` zeroed records.
void publish_region(const QelboxRoot& root, size_t items) { write_shm(root.shm(), std::string(328 * items, '\0')); }

// Definition lines with a name repeated in the middle, as each line's record
// is named in the region, and the value the test publisher puts into it.
const std::string kRepeatedIorsh = "AI_1=D\nDI_1=B\nAI_1=D\nDI_2=B\nAI_3=D\n";
struct Slot {
  std::string name;
  double value;  // stored as the line's type: D as a double, B as a byte, W as a word
  char type;
};
const std::vector<Slot> kRepeatedSlots = {{"IORSH_AI_1", 1.5, 'D'}, {"IORSH_DI_1", 11, 'B'},
                                          {"IORSH_AI_1", 2.5, 'D'}, {"IORSH_DI_2", 13, 'B'},
                                          {"IORSH_AI_3", 4.5, 'D'}, {"MEMSH_G_Operation", 16, 'W'}};

/// Writes each slot's value into its record's data (offset 264), leaving the
/// rest of the region as it is.
void publish_slot_values(const QelboxRoot& root) {
  auto region = read_shm(root.shm());
  ASSERT_TRUE(region);
  ASSERT_EQ(region->size(), 328 * kRepeatedSlots.size());
  for (size_t i = 0; i < kRepeatedSlots.size(); ++i) {
    char* data = region->data() + 328 * i + 264;
    const Slot& s = kRepeatedSlots[i];
    if (s.type == 'D') {
      std::memcpy(data, &s.value, sizeof(double));
    } else if (s.type == 'B') {
      data[0] = static_cast<char>(static_cast<uint8_t>(s.value));
    } else {
      const auto w = static_cast<int16_t>(s.value);
      std::memcpy(data, &w, sizeof w);
    }
  }
  write_shm(root.shm(), *region);
}

/// True once the open work file records the last slot's published value.
bool work_file_has_last_value(const QelboxRoot& root) {
  for (const auto& n : history_list(root.history_dir())) {
    if (!n.ends_with(".msgpack_")) continue;
    for (const Record& r : decode_records(read_file(root.history_dir() + "/" + n))) {
      const auto* v = std::get_if<ValueRecord>(&r);
      if (v && v->k == kRepeatedSlots.back().name && v->v == RecordNum::Int(16)) return true;
    }
  }
  return false;
}

/// The snapshot of one record per slot starting at `recs[first]`: each under
/// its line's name with its own record's value.
void expect_slot_values(const std::vector<Record>& recs, size_t first) {
  for (size_t i = 0; i < kRepeatedSlots.size(); ++i) {
    SCOPED_TRACE(i);
    const Slot& s = kRepeatedSlots[i];
    const Record& r = recs.at(first + i);
    if (const auto* range = std::get_if<RangeRecord>(&r)) {
      EXPECT_EQ(range->k, s.name);
      EXPECT_EQ(range->min, RecordNum::Float(s.value));
      EXPECT_EQ(range->max, RecordNum::Float(s.value));
    } else if (const auto* value = std::get_if<ValueRecord>(&r)) {
      EXPECT_EQ(value->k, s.name);
      EXPECT_EQ(value->v, RecordNum::Int(static_cast<int32_t>(s.value)));
    } else {
      ADD_FAILURE() << "no signal record at " << first + i;
    }
  }
}

struct LiveRun {
  const QelboxRoot& root;
  Process& process;
  size_t log_start;

  std::string log() const { return read_file(root.log_file()).substr(log_start); }
  // Waits until the log holds `part` (or the recorder ended).
  bool wait_for(const std::string& part) const {
    return wait_until([&] { return contains(log(), part) || !process.running(); }, 60s) && contains(log(), part);
  }
};

struct HostileCase {
  std::string name = {};
  std::string iorsh = "AI_1=D\nDI_1=B\n";
  std::string memsh = "G_Operation=W\n";
  std::vector<std::string> args = {};
  std::vector<int> closed_fds = {};
  bool publisher = true;  // the region exists before the recorder starts
  std::function<void(const QelboxRoot&)> before = [](const QelboxRoot&) {};
  // Runs while the recorder runs and ends it (the default: a quit file once
  // the first file is open).
  std::function<void(const LiveRun&)> during = [](const LiveRun& run) {
    ASSERT_TRUE(run.wait_for(kOpen)) << run.log();
    write_file(run.root / "quit", "");
  };
  int status = 0;
  std::vector<std::string> log_has = {};
  std::vector<std::string> log_lacks = {};
  std::function<void(const QelboxRoot&, const std::string& log)> check = [](const QelboxRoot& root,
                                                                            const std::string&) {
    const auto files = finished_files(root);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(history_list(root.history_dir()).size(), 1u);  // no work file left
    EXPECT_FALSE(records_of(files[0]).empty());
  };
};

std::vector<HostileCase> hostile_cases() {
  std::vector<HostileCase> cases;

  // Started by something that closed everything: the log must go to the log
  // file and nowhere else, the region must hold only item records.
  cases.push_back({.name = "stdout and stderr closed",
                   .closed_fds = {1, 2},
                   .log_has = {"[INFO] quit\n"},
                   .check = [](const QelboxRoot& root, const std::string& log) {
                     const auto region = read_shm(root.shm());
                     ASSERT_TRUE(region);
                     ASSERT_EQ(region->size(), 3 * 328u);
                     EXPECT_EQ(region->substr(0, 11), std::string("IORSH_AI_1\0", 11));
                     EXPECT_FALSE(contains(*region, "INFO"));
                     EXPECT_TRUE(contains(log, "starting tidemark v21.0.0"));
                     const auto files = finished_files(root);
                     ASSERT_EQ(files.size(), 1u);
                     expect_complete_file(files[0]);
                   }});
  cases.push_back({.name = "all three standard descriptors closed",
                   .closed_fds = {0, 1, 2},
                   .log_has = {"[INFO] quit\n"},
                   .check = [](const QelboxRoot& root, const std::string&) {
                     const auto region = read_shm(root.shm());
                     ASSERT_TRUE(region);
                     EXPECT_EQ(region->substr(0, 11), std::string("IORSH_AI_1\0", 11));
                     ASSERT_EQ(finished_files(root).size(), 1u);
                   }});

  // The publisher restarts and makes its region anew: the recorder must not
  // go on recording the dead mapping.
  const auto replaced_or_removed = [](bool replace) {
    return [replace](const LiveRun& run) {
      ASSERT_TRUE(run.wait_for(kOpen)) << run.log();
      unlink_shm(run.root.shm());
      if (replace) publish_region(run.root, 3);
      // Ended by the recorder itself; no stop request is sent.
    };
  };
  const auto closed_normally = [](const QelboxRoot& root, const std::string&) {
    const auto files = finished_files(root);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(history_list(root.history_dir()).size(), 1u);
    expect_complete_file(files[0]);
  };
  cases.push_back(
      {.name = "region replaced under the recorder",
       .during = replaced_or_removed(true),
       .status = 101,
       .log_has = {"[ERROR] shared-memory region \"/", "\" was replaced by a new one", "ending with status 101"},
       .check = closed_normally});
  cases.push_back({.name = "region removed under the recorder",
                   .during = replaced_or_removed(false),
                   .status = 101,
                   .log_has = {"[ERROR] shared-memory region \"/", "\" was removed"},
                   .check = closed_normally});
  // A misspelt region name: nobody publishes there.
  cases.push_back({.name = "region created by the recorder",
                   .publisher = false,
                   .log_has = {"[WARN] no publisher has created shared-memory region \"/"}});
  cases.push_back({.name = "region created by the publisher", .log_lacks = {"no publisher", "[WARN]", "[ERROR]"}});

  // A FIFO named like a control file never blocks the watcher: a later
  // quit file still ends the run, and so does a stop signal.
  const auto fifo_rotate = [](const LiveRun& run) {
    ASSERT_TRUE(run.wait_for(kOpen)) << run.log();
    ASSERT_EQ(::mkfifo((run.root / "rotate").c_str(), 0600), 0);
    ASSERT_TRUE(run.wait_for("ignoring signal file rotate: it is not a regular file")) << run.log();
  };
  cases.push_back({.name = "FIFO rotate, then a quit file",
                   .during =
                       [fifo_rotate](const LiveRun& run) {
                         fifo_rotate(run);
                         write_file(run.root / "quit", "");
                       },
                   .log_has = {"[INFO] quit\n"},
                   .log_lacks = {"forced rotation"}});
  cases.push_back({.name = "FIFO rotate, then SIGINT",
                   .during =
                       [fifo_rotate](const LiveRun& run) {
                         fifo_rotate(run);
                         run.process.signal(SIGINT);
                       },
                   .log_has = {"[INFO] ctrl-c detected\n", "[INFO] quit\n"}});
  cases.push_back({.name = "FIFO quit left from before",
                   .before = [](const QelboxRoot& root) { ASSERT_EQ(::mkfifo((root / "quit").c_str(), 0600), 0); },
                   .during =
                       [](const LiveRun& run) {
                         ASSERT_TRUE(run.wait_for(kOpen)) << run.log();
                         run.process.signal(SIGTERM);
                       },
                   .log_has = {"[WARN] ignoring signal file quit: it is not a regular file\n"},
                   .check =
                       [](const QelboxRoot& root, const std::string& log) {
                         // Said once, left alone, and the run is complete.
                         EXPECT_EQ(count(log, "ignoring signal file quit"), 1u);
                         EXPECT_TRUE(exists(root / "quit"));
                         const auto files = finished_files(root);
                         ASSERT_EQ(files.size(), 1u);
                         expect_complete_file(files[0]);
                       }});

  // Signals whose default action would end the recorder without closing its
  // file are ignored, each with an Info line; the run goes on to a clean stop.
  cases.push_back({.name = "SIGUSR1, SIGUSR2 and SIGALRM",
                   .during =
                       [](const LiveRun& run) {
                         ASSERT_TRUE(run.wait_for(kOpen)) << run.log();
                         for (const auto& [sig, name] : std::vector<std::pair<int, std::string>>{
                                  {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"}}) {
                           run.process.signal(sig);
                           ASSERT_TRUE(run.wait_for("[INFO] ignoring " + name)) << run.log();
                         }
                         ASSERT_TRUE(run.process.running());
                         write_file(run.root / "quit", "");
                       },
                   .log_has = {"[INFO] ignoring SIGUSR1: only SIGINT, SIGTERM and SIGHUP stop the "
                               "recorder\n",
                               "[INFO] quit\n"},
                   .log_lacks = {"ctrl-c detected"},
                   .check =
                       [](const QelboxRoot& root, const std::string& log) {
                         for (const char* name : {"SIGUSR1", "SIGUSR2", "SIGALRM"}) {
                           EXPECT_EQ(count(log, std::string("ignoring ") + name), 1u) << name;
                         }
                         const auto files = finished_files(root);
                         ASSERT_EQ(files.size(), 1u);
                         expect_complete_file(files[0]);
                       }});

  // A stopped recorder (SIGSTOP, then SIGCONT 2 s later): a Warn with the
  // length of the stall, and no range record spans it. The range open when
  // it stopped ends at its last sample ("timeout"); the next one starts with
  // the first sample after it.
  cases.push_back({.name = "stopped and continued",
                   .during =
                       [](const LiveRun& run) {
                         ASSERT_TRUE(run.wait_for(kOpen)) << run.log();
                         std::this_thread::sleep_for(300ms);
                         run.process.signal(SIGSTOP);
                         std::this_thread::sleep_for(2s);
                         run.process.signal(SIGCONT);
                         ASSERT_TRUE(run.wait_for("[WARN] nothing was sampled for ")) << run.log();
                         write_file(run.root / "quit", "");
                       },
                   .log_has = {"the recorder was stalled (stopped, blocked on the disk or "
                               "suspended) or the clock was set forward; open ranges end at the "
                               "last sample before it\n"},
                   .check =
                       [](const QelboxRoot& root, const std::string& log) {
                         EXPECT_EQ(count(log, "nothing was sampled for "), 1u);
                         const auto files = finished_files(root);
                         ASSERT_EQ(files.size(), 1u);
                         std::vector<RangeRecord> ranges;
                         for (const Record& r : records_of(files[0])) {
                           if (const auto* g = std::get_if<RangeRecord>(&r)) ranges.push_back(*g);
                         }
                         // The stall: the one place where a range does not start
                         // where the one before ended.
                         std::optional<std::pair<double, double>> gap;
                         for (size_t i = 1; i < ranges.size(); ++i) {
                           if (*ranges[i].t_prev - ranges[i - 1].t < 1.5) continue;
                           ASSERT_FALSE(gap) << "two gaps";
                           gap = {ranges[i - 1].t, *ranges[i].t_prev};
                           EXPECT_EQ(ranges[i - 1].reason, RangeReason::Timeout);
                         }
                         ASSERT_TRUE(gap) << "no gap in the ranges";
                         for (const RangeRecord& g : ranges) {
                           EXPECT_FALSE(g.t_prev.value_or(g.t) < gap->second && g.t > gap->first)
                               << "a range spans the stall: " << *g.t_prev << " to " << g.t;
                         }
                       }});

  // Definition files: a byte-order mark and a name defined twice. The
  // repeated line keeps its own record with its own type.
  cases.push_back(
      {.name = "byte-order mark and a duplicate line",
       .iorsh = "\xEF\xBB\xBF"
                "AI_01=D\nDI_1=B\nDI_1=W\n",
       .publisher = false,
       .log_has = {"iorsh.mem: item \"IORSH_DI_1\" is defined again (first on line 2 of ", "[WARN] line 3 of ",
                   "both lines keep their own record"},
       .check = [](const QelboxRoot& root, const std::string&) {
         const auto files = finished_files(root);
         ASSERT_EQ(files.size(), 1u);
         const auto recs = records_of(files[0]);
         ASSERT_FALSE(recs.empty());
         const auto& h = std::get<HeaderRecord>(recs.front());
         EXPECT_EQ(h.keys, (std::vector<std::string>{"IORSH_AI_01", "IORSH_DI_1", "IORSH_DI_1", "MEMSH_G_Operation"}));
         EXPECT_EQ(h.aggregated_keys, (std::vector<std::string>{"IORSH_AI_01"}));
         const auto region = read_shm(root.shm());
         ASSERT_TRUE(region);
         ASSERT_EQ(region->size(), 4 * 328u);
         EXPECT_EQ(region->substr(328, 11), std::string("IORSH_DI_1\0", 11));
         EXPECT_EQ(region->substr(328 + 256, 1), "B");
         EXPECT_EQ(region->substr(2 * 328, 11), std::string("IORSH_DI_1\0", 11));
         EXPECT_EQ(region->substr(2 * 328 + 256, 1), "W");
         EXPECT_EQ(region->substr(3 * 328, 18), std::string("MEMSH_G_Operation\0", 18));
       }});
  // A name repeated in the middle of a file: every later item is read from
  // its own record, whether the publisher or the recorder made the region.
  for (const bool publisher_first : {true, false}) {
    cases.push_back({.name = publisher_first ? "repeated name, region made by the publisher"
                                             : "repeated name, region made by the recorder",
                     .iorsh = kRepeatedIorsh,
                     .publisher = false,
                     .before =
                         [publisher_first](const QelboxRoot& root) {
                           if (!publisher_first) return;
                           publish_region(root, kRepeatedSlots.size());
                           publish_slot_values(root);
                         },
                     .during =
                         [](const LiveRun& run) {
                           ASSERT_TRUE(run.wait_for(kOpen)) << run.log();
                           // The recorder's region (or the publisher's) has a record per line.
                           const auto region = read_shm(run.root.shm());
                           ASSERT_TRUE(region);
                           EXPECT_EQ(region->size(), 328 * kRepeatedSlots.size());
                           publish_slot_values(run.root);
                           ASSERT_TRUE(wait_until([&] { return work_file_has_last_value(run.root); }, 30s));
                           write_file(run.root / "quit", "");
                         },
                     .log_has = {"[WARN] line 3 of "},
                     .check =
                         [publisher_first](const QelboxRoot& root, const std::string&) {
                           const auto region = read_shm(root.shm());
                           ASSERT_TRUE(region);
                           for (size_t i = 0; i < kRepeatedSlots.size(); ++i) {
                             const std::string& name = kRepeatedSlots[i].name;
                             EXPECT_EQ(region->substr(328 * i, name.size() + 1), name + '\0') << i;
                           }
                           const auto files = finished_files(root);
                           ASSERT_EQ(files.size(), 1u);
                           const auto recs = records_of(files[0]);
                           ASSERT_GE(recs.size(), 2 * kRepeatedSlots.size() + 2);
                           // The closing snapshot: one record per line, each with its own value.
                           expect_slot_values(recs, recs.size() - 1 - kRepeatedSlots.size());
                           if (publisher_first) expect_slot_values(recs, 1);  // and the opening one
                         }});
  }
  cases.push_back({.name = "nothing selected",
                   .iorsh = "",
                   .memsh = "",
                   .before = [](const QelboxRoot& root) { write_shm(root.shm(), ""); },
                   .log_has = {"[WARN] no item is selected for recording"}});

  // A symbolic link at a name the recorder or its repair creates, made by
  // anyone who can write the directory: refused with an Error naming it,
  // status 101, nothing written through it, nothing recorded lost.
  struct LinkAt {
    std::string what, dir, name;  // dir relative to the root ("" the root itself)
    std::vector<std::string> args;
    std::string error;
  };
  const std::string unfinished = "signals.20240101000000.msgpack_";
  const std::string linked =
      "refusing to write {}: it is a symbolic link, and nothing is "
      "written through one";
  for (const LinkAt& l : std::vector<LinkAt>{
           {"repair's work file", "history/signals", "recovery.tmp_", {}, linked},
           {"repair's compressed file", "history/signals", "recovery.tmp.xz_", {}, linked},
           {"fixed name's compressed file", "", "out.msgpack.xz_", {"out"}, linked},
           {"fixed name's work file", "", "out.msgpack_", {"out"}, "refusing to start: \"{}\" was left unfinished"}}) {
    const auto path = [l](const QelboxRoot& root) {
      return l.dir.empty() ? root / l.name : root / (l.dir + "/" + l.name);
    };
    cases.push_back({.name = "symbolic link as the " + l.what,
                     .args = l.args,
                     .before =
                         [=](const QelboxRoot& root) {
                           std::filesystem::create_directories(root.history_dir());
                           write_file(root.history_dir() + "/" + unfinished, "");
                           write_file(root / "target", "target");
                           std::filesystem::create_symlink(root / "target", path(root));
                         },
                     .during = [](const LiveRun&) {},
                     .status = 101,
                     .check =
                         [=](const QelboxRoot& root, const std::string& log) {
                           const std::string error =
                               std::regex_replace(l.error, std::regex(R"(\{\})"), l.args.empty() ? path(root) : l.name);
                           EXPECT_TRUE(contains(log, error)) << error << "\n" << log;
                           EXPECT_TRUE(contains(log, "[ERROR] ")) << log;
                           EXPECT_EQ(read_file(root / "target"), "target");
                           EXPECT_TRUE(std::filesystem::is_symlink(path(root)));
                           EXPECT_TRUE(exists(root.history_dir() + "/" + unfinished));
                           EXPECT_TRUE(finished_files(root).empty());
                         }});
  }

  // The lock is on the directory itself: a link named like a lock file
  // beside it (or in it) is no file of the recorder's, and is never written.
  cases.push_back({.name = "symbolic links named like lock files",
                   .before =
                       [](const QelboxRoot& root) {
                         std::filesystem::create_directories(root / "history");
                         write_file(root / "target", "target");
                         std::filesystem::create_symlink(root / "target", root / "history/signals.lock");
                         std::filesystem::create_symlink(root / "target", root / "out.msgpack.lock");
                       },
                   .check =
                       [](const QelboxRoot& root, const std::string&) {
                         EXPECT_EQ(read_file(root / "target"), "target");
                         EXPECT_EQ(finished_files(root).size(), 1u);
                       }});

  // A fixed file name after a crash of an earlier run with it.
  const std::string leftover = "records of a crashed run";
  cases.push_back({.name = "fixed name, unfinished work file left",
                   .args = {"out"},
                   .before = [leftover](const QelboxRoot& root) { write_file(root / "out.msgpack_", leftover); },
                   .during = [](const LiveRun&) {},
                   .status = 101,
                   .log_has = {"[ERROR] refusing to start: \"out.msgpack_\" was left unfinished", "or remove it"},
                   .log_lacks = {kOpen},
                   .check =
                       [leftover](const QelboxRoot& root, const std::string&) {
                         EXPECT_EQ(read_file(root / "out.msgpack_"), leftover);
                         EXPECT_FALSE(exists(root / "out.msgpack.xz_"));
                         EXPECT_FALSE(exists(root / "out.msgpack.xz"));
                       }});
  cases.push_back({.name = "fixed name, finished file of an earlier run",
                   .args = {"out"},
                   .before = [leftover](const QelboxRoot& root) { write_file(root / "out.msgpack.xz", leftover); },
                   .log_has = {"[INFO] \"out.msgpack.xz\" exists from an earlier run: this run "
                               "replaces it when it closes its file\n"},
                   .check =
                       [](const QelboxRoot& root, const std::string&) {
                         const auto recs = records_of(root / "out.msgpack.xz");
                         ASSERT_FALSE(recs.empty());
                         EXPECT_TRUE(std::holds_alternative<HeaderRecord>(recs.front()));
                       }});
  return cases;
}

TEST(RecorderHostile, EachSetUp) {
  for (const HostileCase& c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    QelboxRoot root(c.iorsh, c.memsh);
    if (c.publisher) publish_region(root, 3);
    c.before(root);
    Command cmd = root.command("tidemark", c.args);
    cmd.closed_fds = c.closed_fds;
    Process p(cmd);
    c.during(LiveRun{root, p, 0});
    EXPECT_EQ(p.wait(30s), c.status) << p.err();
    const std::string log = read_file(root.log_file());
    for (const auto& part : c.log_has) EXPECT_TRUE(contains(log, part)) << part << "\n" << log;
    for (const auto& part : c.log_lacks) EXPECT_FALSE(contains(log, part)) << part << "\n" << log;
    c.check(root, log);
  }
}

}  // namespace
}  // namespace tidemark::testing
