#pragma once
// Helpers for tests that run the real programs: temporary directories,
// child processes with their own environment and captured output, and
// polling with a deadline (never a timed assertion: the deadline only bounds
// how long a broken test hangs).

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tidemark::testing {

/// A fresh directory under $TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// Path of a program built by this project ("tidemark", "tidescan", "tidesim").
std::string program(const std::string& name);

/// A region name no other test uses.
std::string unique_shm_name();

struct Env {
  std::string name;
  std::optional<std::string> value;  // nullopt: unset it
};

struct Command {
  std::vector<std::string> argv;
  std::vector<Env> env;         // applied on top of this process's environment
  std::string cwd;              // empty: inherit
  int stdout_fd = -1;           // >= 0: the child's standard output instead of a file
  std::vector<int> closed_fds;  // standard descriptors the child starts without
};

/// A command of `argv` alone, everything else as it is in this process.
inline Command command_of(std::vector<std::string> argv) {
  Command c;
  c.argv = std::move(argv);
  return c;
}

/// A running child. Its standard output and error go to files, read with
/// out() and err() at any time. The destructor kills a child still running.
class Process {
 public:
  explicit Process(const Command& cmd);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  /// Waits for the end; returns the exit status, or 128 + signal number.
  /// Kills the child and fails the test when `timeout` passes first.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  bool running();
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  TempDir io_;
};

struct Result {
  int status;
  std::string out;
  std::string err;
};

/// Runs a command to its end.
Result run(const Command& cmd, std::chrono::milliseconds timeout = std::chrono::seconds(60));

/// Polls `cond` every 20 ms until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(30));

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
bool exists(const std::string& path);
/// Names in a directory (no "." or ".."), sorted bytewise; empty when missing.
std::vector<std::string> list_dir(const std::string& path);
/// The entries of a directory a recorder writes into, as list_dir gives
/// them, but for the recorder's lock file ".tidemark.lock".
std::vector<std::string> history_list(const std::string& path);
/// Lines of a text, without their line feeds.
std::vector<std::string> lines(const std::string& text);

/// The process that holds a flock on the file or directory at `path`, as
/// the system lists it in /proc/locks; nullopt when none does.
std::optional<pid_t> flock_holder(const std::string& path);

/// Decompresses a complete single-stream xz file; fails the test on error.
std::string xz_decompress(const std::string& data);

/// Compresses `data` into one xz stream as the recorder does (preset 6, CRC64).
std::string xz_compress(const std::string& data);

/// The same as one xz stream whose blocks end after each of `block_ends`
/// (offsets into `data`, ascending) and at its end.
std::string xz_compress_blocks(const std::string& data, const std::vector<size_t>& block_ends);

/// A private installation root for one test: ROOT/log exists, the two item
/// definition files hold the given texts, and the shared region has a name
/// of its own, removed again at the end.
class QelboxRoot {
 public:
  explicit QelboxRoot(const std::string& iorsh = "AI_1=D\nDI_1=B\n", const std::string& memsh = "G_Operation=W\n");
  ~QelboxRoot();
  const std::string& path() const { return dir_.path(); }
  const std::string& shm() const { return shm_; }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  std::string log_file(const std::string& program = "tidemark") const;
  std::string history_dir() const;
  /// QELBOX_ROOT, QELBOX_SHM_NAME set, XDG_CACHE_HOME in the root (the
  /// readers' history index lives in ROOT/cache/tidemark); TIDEMARK_LOG,
  /// NO_COLOR and CACHE_DIRECTORY unset.
  std::vector<Env> env() const;
  /// A command running `program` with env() and the working directory path().
  Command command(const std::string& program, std::vector<std::string> args = {}) const;

 private:
  TempDir dir_;
  std::string shm_;
};

}  // namespace tidemark::testing
