// The recorder as an operator meets it on a real machine: a second recorder
// for the same output, a power loss (what reaches the device, and in which
// order, seen through strace), and a history directory that fills up.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>

#include <fmt/format.h>

#include "record/codec.h"
#include "support/history.h"
#include "support/process.h"
#include "support/text.h"

namespace tidemark::testing {
namespace {

using namespace std::chrono_literals;

// The complete records at the front of `bytes`, encoded again.
std::string complete_records(const std::string& bytes) {
  std::string out;
  for (const Record& r : decode_records(bytes)) encode_msgpack(r, out);
  return out;
}

const std::string kOpen = "open_and_init_files ";
const std::string kLock = "/.tidemark.lock";  // the recorder's lock file in the directory it writes into

// A recorder process; its log is read from where this run's lines begin.
class Recorder {
 public:
  explicit Recorder(const QelboxRoot& root, Command cmd)
      : root_(root),
        log_start_(exists(root.log_file()) ? read_file(root.log_file()).size() : 0),
        p_(std::make_unique<Process>(cmd)) {}
  explicit Recorder(const QelboxRoot& root, std::vector<std::string> args = {})
      : Recorder(root, root.command("tidemark", std::move(args))) {}

  std::string log() const { return exists(root_.log_file()) ? read_file(root_.log_file()).substr(log_start_) : ""; }
  // Waits until the log holds `part` at least `n` times.
  void wait_for(const std::string& part, size_t n = 1) {
    ASSERT_TRUE(wait_until([&] { return count(log(), part) >= n || !p_->running(); }, 60s)) << "no " << part << " in\n"
                                                                                            << log();
    ASSERT_GE(count(log(), part), n) << "recorder ended early:\n" << log() << p_->err();
  }
  // The base name of the n-th file this run opened (from 1).
  std::string base(size_t n = 1) const {
    const std::string l = log();
    size_t at = std::string::npos;
    for (size_t i = 0, from = 0; i < n; ++i, from = at + 1) at = l.find(kOpen, from);
    at += kOpen.size();
    return l.substr(at, l.find('\n', at) - at);
  }
  Process& process() { return *p_; }

 private:
  const QelboxRoot& root_;
  size_t log_start_;
  std::unique_ptr<Process> p_;
};

std::string history_names(const QelboxRoot& root) {
  std::string out;
  for (const auto& n : list_dir(root.history_dir())) out += n + " ";
  return out;
}

// A second recorder for an output that one already records into ends at once
// with status 101 and an Error naming the output and the first recorder's
// process id; it touches nothing, wherever it was started from. The first
// one goes on, and its files are complete when it stops.
TEST(OneRecorder, SecondRecorderForTheSameOutputEndsAtOnce) {
  struct Case {
    const char* what;
    bool fixed;
    bool other_cwd;
  };
  const Case cases[] = {
      {"history directory, same working directory", false, false},
      {"history directory, other working directory", false, true},
      {"fixed file name, same working directory", true, false},
      {"fixed file name, other working directory", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QelboxRoot root;
    const bool fixed = c.fixed;
    const std::vector<std::string> args = fixed ? std::vector<std::string>{root / "fixed"} : std::vector<std::string>{};
    const std::string out = fixed ? root.path() : root.history_dir();
    Recorder first(root, args);
    first.wait_for(kOpen);
    const std::string b = first.base();
    std::filesystem::create_hard_link(b + "_", root / "work");
    ASSERT_TRUE(wait_until([&] { return read_file(b + "_").size() > 500; }));
    EXPECT_EQ(flock_holder(out + kLock), first.process().pid());
    const std::string names = history_names(root);

    TempDir elsewhere;
    Command cmd = root.command("tidemark", args);
    if (c.other_cwd) cmd.cwd = elsewhere.path();
    Recorder second(root, cmd);
    EXPECT_EQ(second.process().wait(), 101);
    const std::string log = second.log();
    const std::string holds =
        fixed ? fmt::format("the directory {} that the output file {} is written into", out, root / "fixed.msgpack")
              : "the history directory " + out;
    EXPECT_TRUE(contains(
        log, fmt::format("[ERROR] another recorder (process {}) holds {}, ending\n", first.process().pid(), holds)))
        << log;
    EXPECT_FALSE(contains(log, "starting cleanup")) << log;
    EXPECT_FALSE(contains(log, "stale signal file")) << log;
    EXPECT_EQ(history_names(root), names);
    EXPECT_TRUE(first.process().running());

    // The first recorder still owns its files.
    write_file(root / "quit", "");
    ASSERT_EQ(first.process().wait(), 0) << first.process().err();
    EXPECT_EQ(count(first.log(), kOpen), 1u);
    EXPECT_EQ(xz_decompress(read_file(b + ".xz")), read_file(root / "work"));
    EXPECT_FALSE(exists(b + "_"));
    EXPECT_FALSE(flock_holder(out + kLock));
  }
}

// A private mount namespace for this test process (it goes with the
// process): the tests that mount skip where that is not allowed.
std::string enter_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::strerror(errno);
  }
  return "";
}

// The lock file is inside the history directory: a second recorder meets it
// through every path that reaches the directory, and a recorder with a fixed file name
// in the history directory excludes a history recorder there and the other
// way round. The second one ends with status 101 having touched nothing.
TEST(OneRecorder, EveryPathToTheDirectoryMeetsTheSameLock) {
  struct Case {
    const char* what;
    bool first_fixed;  // the first recorder writes a fixed file into the history directory
    bool own_root;     // the second recorder runs from a root of its own
    // Prepares the second root (or the first's directory) and returns the
    // second recorder's arguments; sets `skip` when the set-up cannot be made.
    std::function<std::vector<std::string>(const QelboxRoot& first, const QelboxRoot& second, std::string& skip)>
        prepare;
    std::string error;  // in the second's log; {h}: the first's history directory, {p}: its pid
  };
  const auto other_root_reaches = [](bool bind) {
    return [bind](const QelboxRoot& first, const QelboxRoot& second, std::string& skip) {
      std::filesystem::create_directories(second / "history");
      if (!bind) {
        std::filesystem::create_directory_symlink(first.history_dir(), second.history_dir());
        return std::vector<std::string>{};
      }
      std::filesystem::create_directories(second.history_dir());
      skip = enter_mount_namespace();
      if (skip.empty() &&
          ::mount(first.history_dir().c_str(), second.history_dir().c_str(), nullptr, MS_BIND, nullptr) != 0) {
        skip = std::strerror(errno);
      }
      return std::vector<std::string>{};
    };
  };
  // The bind mount comes last: where it cannot be made, the test ends there.
  const std::vector<Case> cases = {
      {"through a symbolic link from another root", false, true, other_root_reaches(false),
       "[ERROR] another recorder (process {p}) holds the history directory {s}, ending\n"},
      {"a fixed file name in the history directory", false, false,
       [](const QelboxRoot& first, const QelboxRoot&, std::string&) {
         return std::vector<std::string>{first.history_dir() + "/signals.20300101000000"};
       },
       "[ERROR] another recorder (process {p}) holds the directory {h} that the output file "
       "{h}/signals.20300101000000.msgpack is written into, ending\n"},
      {"a history recorder after a fixed file name there", true, false,
       [](const QelboxRoot&, const QelboxRoot&, std::string&) { return std::vector<std::string>{}; },
       "[ERROR] another recorder (process {p}) holds the history directory {s}, ending\n"},
      {"through a bind mount from another root", false, true, other_root_reaches(true),
       "[ERROR] another recorder (process {p}) holds the history directory {s}, ending\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QelboxRoot root;
    QelboxRoot second_root;
    const std::string h = root.history_dir();
    std::filesystem::create_directories(h);
    const std::vector<std::string> first_args =
        c.first_fixed ? std::vector<std::string>{h + "/signals.20300101000000"} : std::vector<std::string>{};
    Recorder first(root, first_args);
    first.wait_for(kOpen);
    const std::string b = first.base();
    ASSERT_TRUE(wait_until([&] { return read_file(b + "_").size() > 200; }));
    std::string skip;
    const std::vector<std::string> args = c.prepare(root, second_root, skip);
    if (!skip.empty()) {
      first.process().signal(SIGTERM);
      first.process().wait();
      GTEST_SKIP() << "cannot set up " << c.what << " here: " << skip;
    }
    const std::string names = history_names(root);

    // The second recorder runs from its own root (the first's when it is not
    // given one of its own above).
    const QelboxRoot& r2 = c.own_root ? second_root : root;
    Recorder second(r2, r2.command("tidemark", args));
    EXPECT_EQ(second.process().wait(), 101);
    std::string error = c.error;
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"{p}", std::to_string(first.process().pid())}, {"{h}", h}, {"{s}", r2.history_dir()}}) {
      for (size_t at; (at = error.find(from)) != std::string::npos;) error.replace(at, from.size(), to);
    }
    const std::string log = second.log();
    EXPECT_TRUE(contains(log, error)) << error << "\n" << log;
    EXPECT_FALSE(contains(log, "starting cleanup")) << log;
    EXPECT_EQ(history_names(root), names);
    ASSERT_TRUE(first.process().running());

    write_file(root / "quit", "");
    ASSERT_EQ(first.process().wait(), 0) << first.process().err();
    EXPECT_TRUE(exists(b + ".xz"));
    EXPECT_FALSE(exists(b + "_"));
    if (std::filesystem::is_directory(std::filesystem::symlink_status(second_root.history_dir()))) {
      ::umount2(second_root.history_dir().c_str(), MNT_DETACH);  // the bind mount, if any
    }
  }
}

// The lock goes with the process: after a SIGKILL the next recorder starts
// normally and repairs what the killed one left.
TEST(OneRecorder, KilledRecorderDoesNotBlockTheNext) {
  QelboxRoot root;
  Recorder first(root);
  first.wait_for(kOpen);
  const std::string b = first.base();
  ASSERT_TRUE(wait_until([&] { return read_file(b + "_").size() > 500; }));
  first.process().signal(SIGKILL);
  ASSERT_EQ(first.process().wait(), 128 + SIGKILL);
  const std::string work = read_file(b + "_");
  EXPECT_FALSE(flock_holder(root.history_dir() + kLock));

  Recorder next(root);
  next.wait_for(kOpen);
  EXPECT_TRUE(contains(next.log(), "found unfinished file " + b + "_, trying recovery"));
  EXPECT_EQ(flock_holder(root.history_dir() + kLock), next.process().pid());
  next.process().signal(SIGTERM);
  ASSERT_EQ(next.process().wait(), 0) << next.process().err();
  EXPECT_EQ(xz_decompress(read_file(b + ".xz")), complete_records(work));
}

// The finished history files of `root`.
std::vector<std::string> finished_files(const QelboxRoot& root) {
  std::vector<std::string> out;
  for (const auto& name : list_dir(root.history_dir())) {
    if (name.ends_with(".msgpack.xz")) out.push_back(root.history_dir() + "/" + name);
  }
  return out;
}

// A user and a group of their own for one test, removed at its end.
class TempAccount {
 public:
  TempAccount() : name_("tmrd" + std::to_string(::getpid())) {
    if (::geteuid() != 0) {
      why_ = "not root";
      return;
    }
    if (run(command_of({"/usr/sbin/groupadd", name_})).status != 0 ||
        run(command_of({"/usr/sbin/useradd", "-M", "-N", "-g", name_, "-s", "/usr/sbin/nologin", name_})).status != 0) {
      why_ = "cannot add a user and group";
    }
    uid_ = run(command_of({"/usr/bin/id", "-u", name_})).out;
    gid_ = run(command_of({"/usr/bin/id", "-g", name_})).out;
    while (!uid_.empty() && uid_.back() == '\n') uid_.pop_back();
    while (!gid_.empty() && gid_.back() == '\n') gid_.pop_back();
  }
  ~TempAccount() {
    run(command_of({"/usr/sbin/userdel", name_}));
    run(command_of({"/usr/sbin/groupdel", name_}));
  }
  const std::string& skip() const { return why_; }
  gid_t gid() const { return static_cast<gid_t>(std::stoul(gid_)); }
  /// `argv` run as this user, in this group only.
  Command as_member(std::vector<std::string> argv) const {
    Command c;
    c.argv = {"/usr/bin/setpriv", "--reuid=" + uid_, "--regid=" + gid_, "--clear-groups"};
    c.argv.insert(c.argv.end(), argv.begin(), argv.end());
    return c;
  }

 private:
  std::string name_, uid_, gid_, why_;
};

// No reader can keep the recorder from starting: a member of the history's
// group locks all it can read (the directory, a history file), and cannot
// open the recorder's lock file at all.
TEST(OneRecorder, NoReaderCanBlockTheRecorder) {
  TempAccount member;
  if (!member.skip().empty()) GTEST_SKIP() << member.skip();
  QelboxRoot root;
  const std::string dir = root.history_dir();
  {
    Recorder first(root);
    first.wait_for(kOpen);
    write_file(root / "quit", "");
    ASSERT_EQ(first.process().wait(), 0) << first.process().err();
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir + kLock).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const auto finished = finished_files(root);
  ASSERT_FALSE(finished.empty());
  std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(root / "history", std::filesystem::perms(0755));
  // The history as a service's readers get it: the group may read it all.
  ASSERT_EQ(::chown(dir.c_str(), 0, member.gid()), 0);
  std::filesystem::permissions(dir, std::filesystem::perms(0750));
  for (const auto& f : finished) {
    ASSERT_EQ(::chown(f.c_str(), 0, member.gid()), 0);
    std::filesystem::permissions(f, std::filesystem::perms(0640));
  }

  Process on_dir(member.as_member({"/usr/bin/flock", "-n", "-x", dir, "sleep", "60"}));
  Process on_file(member.as_member({"/usr/bin/flock", "-n", "-x", finished.front(), "sleep", "60"}));
  ASSERT_TRUE(wait_until([&] { return flock_holder(dir).has_value() && flock_holder(finished.front()).has_value(); }))
      << on_dir.err() << on_file.err();
  EXPECT_NE(run(member.as_member({"/usr/bin/flock", "-n", "-x", dir + kLock, "true"})).status, 0);

  Recorder second(root);
  second.wait_for(kOpen);
  EXPECT_EQ(flock_holder(dir + kLock), second.process().pid());
  write_file(root / "quit", "");
  EXPECT_EQ(second.process().wait(), 0) << second.log();
  on_dir.signal(SIGKILL);
  on_file.signal(SIGKILL);
}

// The lock file holds against what could undo it: one removed while its
// recorder runs lets no second recorder in; a process that is not a
// recorder holding it is named as such; a symbolic link in its place is
// refused. Nothing is written in any case.
TEST(OneRecorder, TheLockFileCannotBeUndone) {
  {
    QelboxRoot root;
    const std::string dir = root.history_dir();
    Recorder first(root);
    first.wait_for(kOpen);
    std::filesystem::remove(dir + kLock);
    const std::string names = ".tidemark.lock " + history_names(root);  // the second one makes it anew
    Recorder second(root);
    EXPECT_EQ(second.process().wait(), 101);
    EXPECT_TRUE(contains(second.log(), fmt::format("[ERROR] another recorder (process {}) holds the history "
                                                   "directory {} (its lock {}{}, removed from the directory), "
                                                   "ending\n",
                                                   first.process().pid(), dir, dir, kLock)))
        << second.log();
    EXPECT_EQ(history_names(root), names);
    write_file(root / "quit", "");
    EXPECT_EQ(first.process().wait(), 0) << first.process().err();
  }
  {
    QelboxRoot root;
    const std::string dir = root.history_dir();
    std::filesystem::create_directories(dir);
    write_file(dir + kLock, "");
    Process holder(command_of({"/usr/bin/flock", "-n", "-x", dir + kLock, "sleep", "60"}));
    ASSERT_TRUE(wait_until([&] { return flock_holder(dir + kLock).has_value(); })) << holder.err();
    Recorder second(root);
    EXPECT_EQ(second.process().wait(), 101);
    EXPECT_TRUE(contains(second.log(), fmt::format("[ERROR] process {} (\"flock\"), which is not a recorder, "
                                                   "holds the history directory {} (its lock {}{}), ending\n",
                                                   *flock_holder(dir + kLock), dir, dir, kLock)))
        << second.log();
    EXPECT_TRUE(finished_files(root).empty());
    holder.signal(SIGKILL);
  }
  {
    QelboxRoot root;
    const std::string dir = root.history_dir();
    std::filesystem::create_directories(dir);
    write_file(root / "target", "target");
    std::filesystem::create_symlink(root / "target", dir + kLock);
    Recorder second(root);
    EXPECT_EQ(second.process().wait(), 101);
    EXPECT_TRUE(contains(second.log(), "refusing the lock file " + dir + kLock + ": it is a symbolic link"))
        << second.log();
    EXPECT_EQ(read_file(root / "target"), "target");
  }
}

// One system call from strace -f -y: the thread that made it, its name and
// its arguments (descriptors shown with their paths).
struct Call {
  int tid;
  std::string name;
  std::string args;
};

std::vector<Call> parse_strace(const std::string& text) {
  const std::regex line(R"(^(\d+) +(\w+)\((.*)\) += 0$)");
  std::vector<Call> out;
  for (const std::string& l : lines(text)) {
    std::smatch m;
    if (std::regex_match(l, m, line)) out.push_back({std::stoi(m[1]), m[2], m[3]});
  }
  return out;
}

// Index of the first call at or after `from` named one of `names` whose
// arguments are exactly `args`; calls.size() when there is none.
size_t find_call(const std::vector<Call>& calls, size_t from, const std::vector<std::string>& names,
                 const std::string& args) {
  for (size_t i = from; i < calls.size(); ++i) {
    if (std::find(names.begin(), names.end(), calls[i].name) != names.end() && calls[i].args == args) {
      return i;
    }
  }
  return calls.size();
}

// Index of the last sync of `path` before `before`; calls.size() when none.
size_t last_sync(const std::vector<Call>& calls, size_t before, const std::string& path) {
  size_t found = calls.size();
  for (size_t i = 0; i < before && i < calls.size(); ++i) {
    if ((calls[i].name == "fsync" || calls[i].name == "fdatasync") && calls[i].args.ends_with("<" + path + ">")) {
      found = i;
    }
  }
  return found;
}

// What reaches the device, and in which order, in the real program: every
// close (a repair, a rotation on the closing thread, the last close at a
// stop) syncs the finished file's data, then renames it, then syncs the
// directory, and only then removes the work file. While a file is open its
// work file is synced now and then, never by the sampling (main) thread.
TEST(Durability, SyncOrderSeenByStrace) {
  Command probe;
  probe.argv = {"/usr/bin/strace", "-o", "/dev/null", "/bin/true"};
  if (!exists(probe.argv[0]) || run(probe).status != 0) GTEST_SKIP() << "strace cannot trace here";
  QelboxRoot root;
  const std::string dir = root.history_dir();
  std::filesystem::create_directories(dir);
  const std::string unfinished = dir + "/signals.20240201000000.msgpack_";
  std::string bytes;
  encode_msgpack(HeaderRecord{"header", 1706745600.5, {"IORSH_AI_1"}, {"IORSH_AI_1"}}, bytes);
  write_file(unfinished, bytes);

  Command cmd = root.command("tidemark");
  cmd.argv.insert(cmd.argv.begin(), {"/usr/bin/strace", "-f", "-y", "-qq", "-o", root / "strace.out", "-e",
                                     "trace=/^(fsync|fdatasync|rename|renameat2?|unlink|unlinkat)$"});
  // The leak checker of an AddressSanitizer build cannot run under ptrace.
  const char* asan = std::getenv("ASAN_OPTIONS");
  cmd.env.push_back({"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"});
  Recorder rec(root, cmd);
  rec.wait_for(kOpen + dir + "/signals.");
  ASSERT_TRUE(wait_until([&] { return flock_holder(dir + kLock).has_value(); }));
  const int pid = *flock_holder(dir + kLock);
  const std::string b1 = rec.base(2);
  const auto work_syncs = [&](const std::string& b) {
    return count(read_file(root / "strace.out"), "<" + b + "_>) = 0");
  };
  // Long enough for the periodic sync to come round a few times.
  ASSERT_TRUE(wait_until([&] { return work_syncs(b1) >= 3; }));
  write_file(root / "rotate", "");
  rec.wait_for(kOpen, 3);
  const std::string b2 = rec.base(3);
  rec.wait_for("removing " + b1 + "_");
  ASSERT_TRUE(wait_until([&] { return work_syncs(b2) >= 1; }));
  ::kill(pid, SIGTERM);
  ASSERT_EQ(rec.process().wait(), 0) << rec.process().err();

  const std::vector<Call> calls = parse_strace(read_file(root / "strace.out"));
  ASSERT_FALSE(calls.empty()) << read_file(root / "strace.out");
  const std::vector<std::string> rename = {"rename", "renameat", "renameat2"};
  const std::vector<std::string> unlink = {"unlink", "unlinkat"};
  const auto quoted = [](const std::string& from, const std::string& to) { return "\"" + from + "\", \"" + to + "\""; };
  const auto at_dir = [](const std::string& path) { return "AT_FDCWD, \"" + path + "\""; };

  // Each close, as (the file renamed, its new name, the name under which its
  // data was synced, the work file removed). The repair's final rename moves
  // a file that its own close has synced already.
  struct Close {
    std::string from, to, synced, removed;
  };
  const std::string rec_tmp = dir + "/recovery.tmp";
  const Close closes[] = {
      {rec_tmp + ".xz_", rec_tmp + ".xz", rec_tmp + ".xz_", rec_tmp + "_"},
      {rec_tmp + ".xz", dir + "/signals.20240201000000.msgpack.xz", rec_tmp + ".xz_", unfinished},
      {b1 + ".xz_", b1 + ".xz", b1 + ".xz_", b1 + "_"},
      {b2 + ".xz_", b2 + ".xz", b2 + ".xz_", b2 + "_"},
  };
  for (const Close& c : closes) {
    SCOPED_TRACE(c.to);
    size_t r = find_call(calls, 0, {"rename"}, quoted(c.from, c.to));
    if (r == calls.size()) r = find_call(calls, 0, rename, at_dir(c.from) + ", " + at_dir(c.to));
    ASSERT_LT(r, calls.size()) << "no rename";
    const size_t data = last_sync(calls, r, c.synced);
    EXPECT_LT(data, r) << "data not synced before the rename";
    size_t dir_sync = calls.size();
    for (size_t i = r + 1; i < calls.size() && dir_sync == calls.size(); ++i) {
      if (calls[i].name == "fsync" && calls[i].args.ends_with("<" + dir + ">")) dir_sync = i;
    }
    ASSERT_LT(dir_sync, calls.size()) << "directory not synced after the rename";
    size_t removed = find_call(calls, 0, {"unlink"}, "\"" + c.removed + "\"");
    if (removed == calls.size()) removed = find_call(calls, 0, unlink, at_dir(c.removed) + ", 0");
    ASSERT_LT(removed, calls.size()) << "work file not removed";
    EXPECT_GT(removed, dir_sync) << "work file removed before the directory was synced";
  }

  // The periodic syncs of the two recorded work files.
  for (const std::string& b : {b1, b2}) {
    size_t syncs = 0;
    for (const Call& c : calls) {
      if (c.name != "fdatasync" || !c.args.ends_with("<" + b + "_>")) continue;
      ++syncs;
      EXPECT_NE(c.tid, pid) << "the sampling thread synced " << b << "_";
    }
    EXPECT_GE(syncs, 1u) << b;
  }
}

// A small file system mounted over ROOT/history in a mount namespace of this
// test's own (it goes with the process); the tests that need it skip where
// mounting is not allowed.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=256k") != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  void grow() { ASSERT_EQ(::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, "size=16m"), 0) << std::strerror(errno); }

 private:
  std::string dir_;
  std::string error_;
  bool mounted_ = false;
};

// The history directory fills up while a file is recorded: a clear Error
// naming the file and "No space left on device", status 101, and the work
// file keeps every complete pass. Starts on the still full disk fail in the
// repair the same way and change nothing, however often they are tried; once
// there is room, the next start repairs the file completely.
TEST(FullDisk, RecordingAndRepairEndWithAnErrorAndLoseNothing) {
  QelboxRoot root;
  std::filesystem::remove(root / "iorsh.mem");
  std::filesystem::remove(root / "memsh.mem");
  SmallDisk disk(root / "history");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << disk.error();
  ASSERT_EQ(run(root.command("tidesim", {"init", "--analog-inputs", "200", "--digital", "200"})).status, 0);
  Process sim(root.command("tidesim", {"run", "--seed", "5"}));
  ASSERT_TRUE(wait_until([&] { return contains(sim.out(), "publishing"); })) << sim.err();

  const std::string dir = root.history_dir();
  std::string work_name, work;
  {
    Recorder rec(root);
    rec.wait_for(kOpen);
    work_name = rec.base() + "_";
    ASSERT_EQ(rec.process().wait(), 101) << rec.log();
    const std::string log = rec.log();
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[ERROR\] .*failed to write )" + dir +
                                                  R"(/signals\.\d{14}\.msgpack(\.xz)?_: No space left on device)")))
        << log;
    work = read_file(work_name);
    ASSERT_GT(work.size(), 0u);
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    Recorder rec(root);
    ASSERT_EQ(rec.process().wait(), 101) << rec.log();
    const std::string log = rec.log();
    EXPECT_TRUE(contains(log, "found unfinished file " + work_name)) << log;
    EXPECT_TRUE(contains(log, "failed to write " + dir + "/recovery.tmp.xz_: No space left on device")) << log;
    EXPECT_EQ(read_file(work_name), work);
  }

  disk.grow();
  Recorder rec(root);
  rec.wait_for(kOpen + dir + "/signals.");
  rec.process().signal(SIGTERM);
  ASSERT_EQ(rec.process().wait(), 0) << rec.log();
  sim.signal(SIGTERM);
  EXPECT_EQ(sim.wait(), 0);

  const std::string final_name = work_name.substr(0, work_name.size() - 1) + ".xz";
  const std::string repaired = xz_decompress(read_file(final_name));
  EXPECT_EQ(repaired, complete_records(work));
  EXPECT_GT(repaired.size(), work.size() / 2);
  for (const std::string& name : history_list(dir)) {
    EXPECT_TRUE(name.ends_with(".msgpack.xz")) << name << " left over";
  }
}

}  // namespace
}  // namespace tidemark::testing
