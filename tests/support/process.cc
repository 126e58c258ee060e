/*
 * Runs programs as child processes and supplies the file, lock, polling and xz helpers that tests
 * need around them. QelboxRoot prepares a temporary root and builds a Command for it; Process
 * forks, sets up descriptors and environment, and executes it. The field status_ marks a child as
 * reaped: running, wait and the destructor consult it so that they do not wait for the same pid
 * twice. Output goes to files in the Process's own TempDir, so it is readable during and after the
 * run, but only while the Process object exists.
 */
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace tidemark::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so `tmpl` must be writable
  // and holds the real name afterwards.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tidemark-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string program(const std::string& name) { return std::string(TM_BUILD_DIR) + "/" + name; }

std::string unique_shm_name() {
  // The pid keeps apart test processes running at once, the counter the calls within one process.
  static std::atomic<int> counter{0};
  return "tidemark-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

Process::Process(const Command& cmd) {
  // Environment, arguments and paths are all built before the fork: in a process with threads, the
  // child could hang on a lock, such as the allocator's, that another thread held at that moment.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  for (const auto& change : cmd.env) {
    // The "=" belongs to the prefix so that changing FOO leaves FOOBAR alone. The inherited entry
    // is dropped first, so a set variable appears once and an unset one not at all.
    const std::string prefix = change.name + "=";
    std::erase_if(env_strings, [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
    if (change.value) env_strings.push_back(prefix + *change.value);
  }
  // These pointers refer into `env_strings`, which must not change from here on. execve needs the
  // closing null pointer in both arrays.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = cmd.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string out_path = io_ / "stdout";
  const std::string err_path = io_ / "stderr";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit leaves without running the parent's exit handlers or flushing its copied stdio
    // buffers. Status 126 means the setup failed, 127 that execve did.
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(cmd.stdout_fd >= 0 ? cmd.stdout_fd : out, 1);
    ::dup2(err, 2);
    // Comes after the dup2 calls, which would otherwise open the closed standard descriptors
    // again.
    for (const int fd : cmd.closed_fds) ::close(fd);
    // The output files are already open, so a relative temporary path still works. A relative
    // argv[0] is looked up from the new directory, and execve does not search PATH.
    if (!cmd.cwd.empty() && ::chdir(cmd.cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

Process::~Process() {
  // A set status_ means the child was reaped and its pid may belong to another process by now.
  // Otherwise the child is killed and waited for, so no zombie remains.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

void Process::signal(int sig) const { ::kill(pid_, sig); }

static int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // A child ended by SIGKILL, signal 9, gives 137, as in a shell.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

bool Process::running() {
  if (status_) return false;
  int st;
  // WNOHANG makes waitpid return 0 at once while the child runs. When it returns the pid, the
  // child is reaped and its status can't be fetched again, so it is stored here.
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = decode_status(st);
    return false;
  }
  return true;
}

int Process::wait(std::chrono::milliseconds timeout) {
  // The condition has a side effect: the call to running() that sees the end also fills status_.
  // On a timeout the branch below fills it instead, so it has a value at the return either way.
  if (!wait_until([&] { return !running(); }, timeout)) {
    ADD_FAILURE() << "process " << pid_ << " still running after " << timeout.count() << " ms; killed";
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    status_ = decode_status(st);
  }
  return *status_;
}

std::string Process::out() const { return read_file(io_ / "stdout"); }
std::string Process::err() const { return read_file(io_ / "stderr"); }

Result run(const Command& cmd, std::chrono::milliseconds timeout) {
  Process p(cmd);
  const int status = p.wait(timeout);
  // The output is copied before `p` goes out of scope and its directory is removed.
  return {status, p.out(), p.err()};
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tried before the deadline is checked, so it runs at least once even with a
  // timeout of zero.
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string read_file(const std::string& path) {
  // A file that can't be opened reads as an empty string, not as an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::optional<pid_t> flock_holder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  char file[64];
  // /proc/locks names a file by device in hex and inode in decimal: device 8:1 with inode 1234
  // becomes " 08:01:1234 ". The spaces around it keep inode 12345 from matching.
  std::snprintf(file, sizeof file, " %02x:%02x:%lu ", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    const size_t at = line.find(file);
    // Skips locks of other kinds, such as POSIX ones, and lines with "->", which list processes
    // still waiting for a lock.
    if (at == std::string::npos || line.find(" FLOCK ") == std::string::npos ||
        line.find(" -> ") != std::string::npos) {
      continue;
    }
    // The pid is the word just before the device: "1: FLOCK ADVISORY WRITE 812" gives 812.
    const std::string before = line.substr(0, at);
    return static_cast<pid_t>(std::stol(before.substr(before.rfind(' ') + 1)));
  }
  return std::nullopt;
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link exists too.
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> history_list(const std::string& path) {
  std::vector<std::string> names = list_dir(path);
  std::erase(names, ".tidemark.lock");
  return names;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a line feed still counts, while a closing line feed adds no empty line:
    // "a\nb" and "a\nb\n" both give two lines.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

namespace {

/// Feeds `data` to the coder in `strm` with `action` (a flush or the
/// finish) until it is done with it, appending its output to `out`; `what`
/// names the coder in a failure.
void code_action(lzma_stream& strm, std::string_view data, lzma_action action, std::string& out,
                 const char* what = "xz compression failed") {
  char buf[65536];
  strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
  strm.avail_in = data.size();
  lzma_ret ret;
  do {
    strm.next_out = reinterpret_cast<uint8_t*>(buf);
    strm.avail_out = sizeof buf;
    // LZMA_OK means there is more to do, so the loop offers an emptied buffer again;
    // LZMA_STREAM_END reports that the flush or finish is complete.
    ret = lzma_code(&strm, action);
    out.append(buf, sizeof buf - strm.avail_out);
  } while (ret == LZMA_OK);
  if (ret != LZMA_STREAM_END) ADD_FAILURE() << what << ": " << ret;
}

// Feeds all of `data` through a coder set up in `strm` and ends its stream.
std::string code_to_end(lzma_stream& strm, const std::string& data, const char* what) {
  std::string out;
  code_action(strm, data, LZMA_FINISH, out, what);
  lzma_end(&strm);
  return out;
}

}  // namespace

std::string xz_decompress(const std::string& data) {
  lzma_stream strm = LZMA_STREAM_INIT;
  // UINT64_MAX sets no memory limit. Because code_to_end passes LZMA_FINISH, input that stops
  // early ends in an error code and fails the test.
  if (lzma_stream_decoder(&strm, UINT64_MAX, 0) != LZMA_OK) {
    ADD_FAILURE() << "lzma_stream_decoder failed";
    return {};
  }
  return code_to_end(strm, data, "xz data is not a complete stream");
}

std::string xz_compress(const std::string& data) {
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_easy_encoder(&strm, 6, LZMA_CHECK_CRC64) != LZMA_OK) {
    ADD_FAILURE() << "lzma_easy_encoder failed";
    return {};
  }
  return code_to_end(strm, data, "xz compression failed");
}

std::string xz_compress_blocks(const std::string& data, const std::vector<size_t>& block_ends) {
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_easy_encoder(&strm, 6, LZMA_CHECK_CRC64) != LZMA_OK) {
    ADD_FAILURE() << "lzma_easy_encoder failed";
    return {};
  }
  std::string out;
  size_t from = 0;
  for (const size_t end : block_ends) {
    // A full flush closes the current block but leaves the stream open. Ends {40, 90} over 120
    // bytes give blocks 0-40, 40-90 and, from the finish below, 90-120. A descending end would
    // make `end - from` wrap around.
    code_action(strm, std::string_view(data).substr(from, end - from), LZMA_FULL_FLUSH, out);
    from = end;
  }
  code_action(strm, std::string_view(data).substr(from), LZMA_FINISH, out);
  lzma_end(&strm);
  return out;
}

// Only the region's name is chosen here; the object itself is not created.
QelboxRoot::QelboxRoot(const std::string& iorsh, const std::string& memsh) : shm_(unique_shm_name()) {
  std::filesystem::create_directories(dir_ / "log");
  write_file(dir_ / "iorsh.mem", iorsh);
  write_file(dir_ / "memsh.mem", memsh);
}

// A shared-memory object outlives the processes that used it, so it is unlinked here; the result
// is ignored, as there may be none.
QelboxRoot::~QelboxRoot() { ::shm_unlink(("/" + shm_).c_str()); }

std::string QelboxRoot::log_file(const std::string& program) const { return dir_ / ("log/" + program + ".log"); }

std::string QelboxRoot::history_dir() const { return dir_ / "history/signals"; }

std::vector<Env> QelboxRoot::env() const {
  return {{"QELBOX_ROOT", dir_.path()},      {"QELBOX_SHM_NAME", shm_},      {"XDG_CACHE_HOME", dir_ / "cache"},
          {"CACHE_DIRECTORY", std::nullopt}, {"TIDEMARK_LOG", std::nullopt}, {"NO_COLOR", std::nullopt}};
}

// The command refers to this root by path only, so the QelboxRoot must outlive the processes
// started from it.
Command QelboxRoot::command(const std::string& name, std::vector<std::string> args) const {
  Command cmd;
  cmd.argv.push_back(program(name));
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  cmd.env = env();
  cmd.cwd = dir_.path();
  return cmd;
}

}  // namespace tidemark::testing
