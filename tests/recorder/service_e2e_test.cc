// The recorder under a service manager, faked by the test: the sd_notify
// messages on a datagram socket the test binds as $NOTIFY_SOCKET (READY, a
// keep-alive only while the sampling loop completes passes, STOPPING), and
// the syslog priority prefixes when standard error is the journal's stream.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/text.h"

namespace tidemark::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A bound datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& path() const { return path_; }

  /// Every message that arrives within `span`.
  std::vector<std::string> receive_for(std::chrono::milliseconds span) {
    std::vector<std::string> out;
    for (auto end = Clock::now() + span; Clock::now() < end;) {
      if (auto m = receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()))) {
        out.push_back(*m);
      }
    }
    return out;
  }
  /// The first message holding `part`, or nothing within `timeout`.
  std::optional<std::string> wait_for(const std::string& part, std::chrono::milliseconds timeout = 30s) {
    for (auto end = Clock::now() + timeout; Clock::now() < end;) {
      auto m = receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      if (m && contains(*m, part)) return m;
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long>(timeout.count(), 0))) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

  std::string path_;
  int fd_ = -1;
};

size_t keep_alives(const std::vector<std::string>& messages) {
  size_t n = 0;
  for (const auto& m : messages) n += contains(m, "WATCHDOG=1") ? 1 : 0;
  return n;
}

TEST(RecorderService, KeepAliveOnlyWhileTheSamplingLoopRuns) {
  QelboxRoot root;
  NotifySocket notify(root / "notify");
  const std::string hold = root / "hold";
  Command cmd = root.command("tidemark");
  cmd.env.push_back({"NOTIFY_SOCKET", notify.path()});
  cmd.env.push_back({"WATCHDOG_USEC", "400000"});  // a keep-alive every 100 ms
  cmd.env.push_back({"WATCHDOG_PID", std::nullopt});
  cmd.env.push_back({"TIDEMARK_TEST_HOLD_LOOP", hold});
  Process rec(cmd);

  const auto ready = notify.wait_for("READY=1");
  ASSERT_TRUE(ready) << rec.err();
  EXPECT_TRUE(std::regex_search(*ready, std::regex(R"(STATUS=writing .*/signals\.\d{14}\.msgpack_: \d+ records)")))
      << *ready;
  const auto alive = notify.wait_for("WATCHDOG=1", 5s);
  ASSERT_TRUE(alive) << rec.err();
  EXPECT_TRUE(std::regex_search(*alive, std::regex(R"(STATUS=writing .* passes/s)"))) << *alive;

  // The loop held (as if stuck on a disk): no keep-alive, although the
  // process and its other threads run on.
  write_file(hold, "");
  notify.receive_for(300ms);  // what the pass in progress may still send
  EXPECT_EQ(keep_alives(notify.receive_for(1500ms)), 0u);
  EXPECT_TRUE(rec.running());
  std::filesystem::remove(hold);
  EXPECT_TRUE(notify.wait_for("WATCHDOG=1", 5s)) << "no keep-alive once the loop runs again";

  rec.signal(SIGTERM);
  EXPECT_TRUE(notify.wait_for("STOPPING=1", 30s));
  EXPECT_EQ(rec.wait(), 0) << rec.err();
}

// The level tag of a line and the priority the journal must get for it.
const std::vector<std::pair<std::string, std::string>> kPriorities = {
    {"[ERROR]", "<3>"}, {"[WARN]", "<4>"}, {"[INFO]", "<6>"}, {"[DEBUG]", "<7>"}, {"[TRACE]", "<7>"}};

// Runs `program` with standard error appended to a file of its own, and
// $JOURNAL_STREAM naming that file's device and inode (`journal`), or unset.
std::string stderr_of(const QelboxRoot& root, const std::string& program, const std::vector<std::string>& args,
                      bool journal) {
  const std::string err = root / (program + ".stderr");
  write_file(err, "");
  struct stat st {};
  ::stat(err.c_str(), &st);
  Command cmd = root.command(program);
  cmd.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>>\"$ERR_FILE\"", tidemark::testing::program(program)};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env.push_back({"ERR_FILE", err});
  cmd.env.push_back({"JOURNAL_STREAM", journal
                                           ? std::optional(std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino))
                                           : std::nullopt});
  if (program == "tidemark") {
    Process p(cmd);
    EXPECT_TRUE(wait_until([&] { return contains(read_file(err), "open_and_init_files"); })) << read_file(err);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
  } else {
    run(cmd);
  }
  return read_file(err);
}

TEST(RecorderService, SyslogPrioritiesOnlyWhenStderrIsTheJournal) {
  // Only IORSH_watchdog is defined: nothing is selected, which the recorder warns about.
  QelboxRoot root("watchdog=B\n", "");
  const struct {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> levels;  // each must appear
  } cases[] = {
      {"tidemark", {"--log-level", "debug"}, {"[WARN]", "[INFO]", "[DEBUG]"}},
      {"tidescan", {"--since", "not a date"}, {"[ERROR]", "[INFO]"}},
  };
  for (const auto& c : cases) {
    for (const bool journal : {true, false}) {
      const std::string err = stderr_of(root, c.program, c.args, journal);
      for (const auto& level : c.levels) EXPECT_TRUE(contains(err, level)) << c.program << level << err;
      for (const auto& line : lines(err)) {
        std::string expected;
        for (const auto& [tag, prefix] : kPriorities) {
          if (contains(line, " " + tag + " ")) expected = prefix;
        }
        // The reader's hint after a refused time is plain text, not a log line.
        if (expected.empty() && line.starts_with("--since \"not a date\" is no time")) continue;
        ASSERT_FALSE(expected.empty()) << line;
        if (journal) {
          EXPECT_TRUE(line.starts_with(expected + "20")) << c.program << ": " << line;
        } else {
          EXPECT_TRUE(line.starts_with("20")) << c.program << ": " << line;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tidemark::testing
