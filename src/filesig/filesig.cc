#include "filesig/filesig.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <utility>

#include "fileio/file_status.h"
#include "fileio/fileio.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "text/utf8.h"

namespace tidemark {
namespace {

constexpr const char* kTarget = "tidemark::filesig";

// A regular file, or a directory (it opens harmlessly and reads as "");
// anything else is "other".
bool openable_kind(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

enum class FileKind { kMissing, kOpenable, kOther };

FileKind file_kind(const std::string& name) {
  const auto st = file_status(name);
  if (!st) return FileKind::kMissing;
  return openable_kind(st->st_mode) ? FileKind::kOpenable : FileKind::kOther;
}

// Opening a FIFO waits for a writer and a device may do anything: such a
// control file is never opened, only reported once while it stays.
void warn_not_regular(const std::string& name) {
  LOG_WARN(kTarget, "ignoring signal file {}: it is not a regular file", name);
}

// The whole file as UTF-8 text, or "" when it cannot be read or is not UTF-8;
// nothing when it is a FIFO, socket or device (by now). The open never blocks.
std::optional<std::string> read_text(const std::string& name) {
  const UniqueFd fd = open_file(name, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::string();
  const auto st = file_status(fd.get());
  if (!st || !openable_kind(st->st_mode)) return std::nullopt;
  std::string text;
  if (read_to_end(fd.get(), text) != 0) text.clear();
  if (!is_valid_utf8(text)) text.clear();
  return text;
}

// One look at every watched name: a control file found is read, removed
// and sent. False when the receiver is gone (nothing more can be sent).
bool watch_pass(std::vector<std::string>& names, const ControlSender& tx, std::set<std::string>& not_regular) {
  const std::vector<std::string> pass = names;
  for (const auto& name : pass) {
    const FileKind kind = file_kind(name);
    if (kind != FileKind::kOther) not_regular.erase(name);
    if (kind == FileKind::kMissing) continue;
    if (kind == FileKind::kOther) {
      if (not_regular.insert(name).second) warn_not_regular(name);
      continue;
    }
    LOG_DEBUG(kTarget, "found signal file {}", name);
    // Give whoever creates the file time to finish writing it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::optional<std::string> read = read_text(name);
    if (!read) {
      if (not_regular.insert(name).second) warn_not_regular(name);
      continue;
    }
    std::string contents = std::move(*read);
    LOG_DEBUG(kTarget, "contents: {}", contents);
    if (remove_name(name) != 0) {
      LOG_WARN(kTarget, "failed to remove signal file {}, removing it from list", name);
      std::erase(names, name);
    }
    if (!tx.send({name, std::move(contents)})) {
      LOG_ERROR(kTarget, "failed to send to channel: {}", "SendError { .. }");
      return false;
    }
  }
  return true;
}

}  // namespace

FileSig::FileSig(ControlSender tx, std::vector<std::string> names) : tx_(std::move(tx)), names_(std::move(names)) {}

FileSig::~FileSig() = default;

std::optional<std::string> FileSig::start() {
  LOG_DEBUG(kTarget, "starting");
  std::set<std::string> not_regular;  // reported already, while they stay
  for (const auto& name : names_) {
    const FileKind kind = file_kind(name);
    if (kind == FileKind::kMissing) continue;
    if (kind == FileKind::kOther) {
      warn_not_regular(name);
      not_regular.insert(name);
      continue;
    }
    LOG_DEBUG(kTarget, "found stale signal file {}, removing it", name);
    if (const int err = remove_name(name); err != 0) {
      return fmt::format("failed to remove stale signal file {}: {}", name, std::strerror(err));
    }
  }
  watcher_ = std::make_unique<PeriodicThread>(
      std::nullopt, std::chrono::seconds(1), PeriodicThread::First::kTick,
      [names = names_, tx = tx_, not_regular = std::move(not_regular), started = false]() mutable {
        if (!std::exchange(started, true)) LOG_DEBUG(kTarget, "thread start");
        return watch_pass(names, tx, not_regular);
      },
      [] { LOG_DEBUG(kTarget, "thread stop"); });
  LOG_DEBUG(kTarget, "started");
  return std::nullopt;
}

void FileSig::stop() {
  LOG_DEBUG(kTarget, "stopping");
  TM_ASSERT(watcher_ != nullptr);
  const bool ok = watcher_->stop();
  watcher_.reset();
  if (!ok) panic("file signal watcher thread failed");
  LOG_DEBUG(kTarget, "stopped");
}

}  // namespace tidemark
