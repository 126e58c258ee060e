/*
 * Finds who holds a flock by searching the text of /proc/locks for a file's device and inode. The
 * recorder query takes these from the lock file's status, then reads the lock table, then the
 * holder's command name. These are separate reads, so the holder may change or exit between them.
 */
#include "history/lock_holder.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <charconv>

#include <fmt/format.h>

#include "fileio/file_status.h"
#include "fileio/fileio.h"
#include "fileio/unique_fd.h"
#include "history/history_format.h"

namespace tidemark {
namespace {

// A file that cannot be opened gives the same empty text as an empty file.
std::string read_text(const std::string& path) {
  std::string text;
  const UniqueFd fd = open_file(path, O_RDONLY);
  if (fd) read_to_end(fd.get(), text);
  return text;
}

/// Calls `each(line)` for every line of /proc/locks that names a flock
/// held (not one waited for: "N: -> FLOCK ...").
template <typename Each>
void for_each_held_flock(std::string_view proc_locks, Each each) {
  while (!proc_locks.empty()) {
    const size_t lf = proc_locks.find('\n');
    const std::string_view line = proc_locks.substr(0, lf);
    // A last line without a newline must drop all remaining text: npos + 1 wraps to 0, which would
    // remove nothing and loop forever.
    proc_locks.remove_prefix(lf == std::string_view::npos ? proc_locks.size() : lf + 1);
    if (line.find(" FLOCK ") == std::string_view::npos || line.find(" -> ") != std::string_view::npos) continue;
    each(line);
  }
}

std::optional<pid_t> parse_pid(std::string_view text) {
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole field must be a positive number, so "", "42x" and "-1" give no pid.
  if (ec == std::errc() && end == text.data() + text.size() && pid > 0) return pid;
  return std::nullopt;
}

}  // namespace

// A line: "N: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE START END", the
// device numbers in hexadecimal.

std::optional<pid_t> flock_holder(std::string_view proc_locks, dev_t dev, ino_t ino) {
  // The spaces on both sides force a whole-field match: inode 1310 does not match "08:01:13107".
  const std::string file = fmt::format(" {:02x}:{:02x}:{} ", major(dev), minor(dev), ino);
  std::optional<pid_t> holder;
  for_each_held_flock(proc_locks, [&](std::string_view line) {
    const size_t at = line.find(file);
    // The scan cannot stop early, so once a pid is found the later lines are skipped here.
    if (holder || at == std::string_view::npos) return;
    const std::string_view before = line.substr(0, at);
    holder = parse_pid(before.substr(before.rfind(' ') + 1));
  });
  return holder;
}

std::vector<pid_t> flock_holders(std::string_view proc_locks) {
  std::vector<pid_t> out;
  for_each_held_flock(proc_locks, [&](std::string_view line) {
    size_t at = line.find(" WRITE ");
    if (at == std::string_view::npos) at = line.find(" READ ");
    if (at == std::string_view::npos) return;
    // `at` is the space before the mode word, so the next space ends that word and the pid
    // follows: " WRITE 4242 fd:01:1310722" leaves "4242 fd:01:1310722". A process with several
    // flocks is listed once for each.
    const std::string_view rest = line.substr(line.find(' ', at + 1) + 1);
    if (const auto pid = parse_pid(rest.substr(0, rest.find(' ')))) out.push_back(*pid);
  });
  return out;
}

std::string read_proc_locks() { return read_text("/proc/locks"); }

std::string command_name(pid_t pid) {
  std::string comm = read_text("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

LockHolder recorder_lock_holder(const std::string& dir) {
  LockHolder out;
  const auto st = link_status(dir + "/" + std::string(kRecorderLockName));
  // Anything but a regular file is reported as no lock file, with no holder.
  if (!st || !S_ISREG(st->st_mode)) return out;
  out.lock_file = true;
  out.pid = flock_holder(read_proc_locks(), st->st_dev, st->st_ino);
  if (out.pid) out.command = command_name(*out.pid);
  return out;
}

}  // namespace tidemark
