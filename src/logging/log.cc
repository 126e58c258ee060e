#include "log.h"

#include <fcntl.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "fileio/file_status.h"
#include "fileio/fileio.h"
#include "fileio/unique_fd.h"
#include "panic.h"
#include "text/utf8.h"
#include "thread.h"

namespace tidemark::log {

std::atomic<int> g_max_level{static_cast<int>(Level::Off)};

namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    default: return Level::Error;
  }
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

// Opens the log file for appending, creating it (mode 0666 less the umask).
UniqueFd open_log_file(const std::string& path) { return open_file(path, O_WRONLY | O_APPEND | O_CREAT, 0666); }

// True when standard error is the journal's stream: $JOURNAL_STREAM names
// its device and inode as "DEV:INODE".
bool stderr_is_journal() {
  const char* env = std::getenv("JOURNAL_STREAM");
  if (env == nullptr) return false;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  char end = 0;
  if (std::sscanf(env, "%llu:%llu%c", &dev, &ino, &end) != 2) return false;
  const auto st = file_status(STDERR_FILENO);
  return st && st->st_dev == static_cast<dev_t>(dev) && st->st_ino == static_cast<ino_t>(ino);
}

// The syslog priority of a level, as the journal reads it from "<N>" at the
// start of a line.
char syslog_priority(Level level) {
  switch (level) {
    case Level::Error: return '3';
    case Level::Warn: return '4';
    case Level::Info: return '6';
    default: return '7';
  }
}

// The fixed line layout:
//   <local time with microseconds> [LEVEL] (thread) target: [file:line] message
// thread and target for Debug and Trace, the source location for Trace only.
// With `syslog_prefix` (standard error is the journal's stream) the line
// starts with the level's priority, "<3>" to "<7>", which the journal takes
// off. The record's thread_id carries the small thread number, its logger
// name the target.
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(long utc_offset, bool syslog_prefix = false)
      : utc_offset_(utc_offset), syslog_prefix_(syslog_prefix) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    if (syslog_prefix_) {
      const char prefix[] = {'<', syslog_priority(from_spdlog(msg.level)), '>'};
      dest.append(prefix, prefix + sizeof prefix);
    }
    const auto us = duration_cast<microseconds>(msg.time.time_since_epoch()).count();
    auto secs = us / 1'000'000;
    auto frac = us % 1'000'000;
    if (frac < 0) {
      frac += 1'000'000;
      secs -= 1;
    }
    const std::time_t local = static_cast<std::time_t>(secs + utc_offset_);
    std::tm tm{};
    gmtime_r(&local, &tm);
    auto out = std::back_inserter(dest);
    fmt::format_to(out, "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                   tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    const Level level = from_spdlog(msg.level);
    msg.color_range_start = dest.size();
    dest.push_back('[');
    const auto name = level_name(level);
    dest.append(name.data(), name.data() + name.size());
    dest.push_back(']');
    msg.color_range_end = dest.size();
    dest.push_back(' ');
    if (level >= Level::Debug) {
      fmt::format_to(out, "({}) {}: ", msg.thread_id, std::string_view(msg.logger_name.data(), msg.logger_name.size()));
    }
    if (level == Level::Trace) {
      fmt::format_to(out, "[{}:{}] ", msg.source.filename ? msg.source.filename : "", msg.source.line);
    }
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>(utc_offset_, syslog_prefix_);
  }

 private:
  long utc_offset_;
  bool syslog_prefix_;
};

// Appends each record to the log file at once. Before each record it checks
// that the path still names the open file: when the file was renamed away
// (logrotate without copytruncate) or removed, the path is opened again, so
// every line lands either in the old file or in the new one and none is lost.
// Write failures are ignored: the record is lost for this sink only.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  AppendFileSink(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) { remember_file(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    follow_rename();
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    (void)write_all(fd_.get(), std::string_view(buf.data(), buf.size()));
  }
  void flush_() override {}

 private:
  void remember_file() {
    if (const auto st = file_status(fd_.get())) {
      dev_ = st->st_dev;
      ino_ = st->st_ino;
    }
  }

  // A path that cannot be opened again leaves the old file in use.
  void follow_rename() {
    const auto st = file_status(path_);
    if (st && st->st_dev == dev_ && st->st_ino == ino_) return;
    UniqueFd fd = open_log_file(path_);
    if (!fd) return;
    fd_ = std::move(fd);
    remember_file();
  }

  std::string path_;
  UniqueFd fd_;  // guarded by the sink's mutex, like everything it writes
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

struct Sinks {
  std::shared_ptr<spdlog::sinks::sink> terminal;
  std::shared_ptr<spdlog::sinks::sink> file;
};

// Installed once by log_init and kept for the life of the process.
std::atomic<Sinks*> g_sinks{nullptr};

[[noreturn]] void fail_before_logging(const std::string& what) {
  std::fprintf(stderr, "error: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

long local_utc_offset() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &tm) == nullptr) {
    fail_before_logging("could not determine the local time offset");
  }
  const long offset = tm.tm_gmtoff;
  if (offset < -93599 || offset > 93599) {
    fail_before_logging(fmt::format("local time offset out of range: {} seconds", offset));
  }
  return offset;
}

bool terminal_wants_colour() {
  if (!::isatty(STDERR_FILENO)) return false;
  if (std::getenv("NO_COLOR") != nullptr) return false;
  const char* term = std::getenv("TERM");
  return !(term != nullptr && std::strcmp(term, "dumb") == 0);
}

}  // namespace

Level level_from_word(std::string_view word) {
  if (word == "error") return Level::Error;
  if (word == "warn") return Level::Warn;
  if (word == "info") return Level::Info;
  if (word == "trace") return Level::Trace;
  return Level::Debug;
}

std::string choose_level_word(const std::optional<std::string>& option, std::string_view default_word) {
  if (option) return *option;
  const char* env = std::getenv(kLogLevelEnvVar);
  if (env != nullptr && is_valid_utf8(env)) return env;
  return std::string(default_word);
}

void log_init(const std::optional<std::string>& option, const std::string& log_file, std::string_view default_word,
              LogFileRule rule) {
  const Level chosen = level_from_word(choose_level_word(option, default_word));
  const long offset = local_utc_offset();

  using spdlog::sinks::ansicolor_stderr_sink_mt;
  auto terminal = std::make_shared<ansicolor_stderr_sink_mt>(terminal_wants_colour() ? spdlog::color_mode::always
                                                                                     : spdlog::color_mode::never);
  terminal->set_color(spdlog::level::err, terminal->red);
  terminal->set_color(spdlog::level::warn, terminal->yellow);
  terminal->set_color(spdlog::level::info, terminal->blue);
  terminal->set_color(spdlog::level::debug, terminal->cyan);
  terminal->set_color(spdlog::level::trace, terminal->white);
  terminal->set_formatter(std::make_unique<LineFormatter>(offset, stderr_is_journal()));
  terminal->set_level(to_spdlog(chosen));

  std::shared_ptr<spdlog::sinks::sink> file;
  std::string file_error;
  if (UniqueFd fd = open_log_file(log_file)) {
    file = std::make_shared<AppendFileSink>(log_file, std::move(fd));
    file->set_formatter(std::make_unique<LineFormatter>(offset));
    file->set_level(spdlog::level::debug);
  } else if (rule == LogFileRule::kRequired) {
    fail_before_logging(fmt::format("could not open log file {}: {}", log_file, std::strerror(errno)));
  } else {
    file_error = std::strerror(errno);
  }

  auto* sinks = new Sinks{std::move(terminal), std::move(file)};
  Sinks* expected = nullptr;
  if (!g_sinks.compare_exchange_strong(expected, sinks)) {
    delete sinks;
    panic("a logger is already installed");
  }
  g_max_level.store(static_cast<int>(sinks->file ? std::max(chosen, Level::Debug) : chosen));
  install_panic_hook();
  if (!file_error.empty()) {
    LOG_WARN("logging", "could not open log file {}: {}; logging to the terminal only", log_file, file_error);
  }
}

void emit(Level level, std::string_view target, const char* file, int line, std::string_view message) noexcept {
  Sinks* sinks = g_sinks.load(std::memory_order_acquire);
  if (sinks == nullptr) return;
  try {
    spdlog::details::log_msg msg(spdlog::source_loc{file, line, nullptr},
                                 spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                                 spdlog::string_view_t(message.data(), message.size()));
    msg.thread_id = static_cast<size_t>(current_thread_number());
    for (const auto& sink : {sinks->terminal, sinks->file}) {
      if (sink && sink->should_log(msg.level)) sink->log(msg);
    }
  } catch (...) {
    // A failed write loses the record for that sink; the program goes on.
  }
}

}  // namespace tidemark::log
