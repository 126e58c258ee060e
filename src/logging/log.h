#pragma once
// The process-wide logger: a terminal sink (standard error) at the chosen
// level and a file sink (appended to) at Debug, both with the same fixed line
// layout (the terminal's lines led by a syslog priority under the journal). Every record has a level and a target
// naming the emitting module.
//
// Use the LOG_* macros: they test the global maximum level before the
// message text is built, so disabled levels cost one relaxed atomic load.

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace tidemark {

/// Environment variable that supplies the log-level word.
inline constexpr const char* kLogLevelEnvVar = "TIDEMARK_LOG";

}  // namespace tidemark

namespace tidemark::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

/// "error", "warn", "info", "trace" map to their level (exact,
/// case-sensitive); every other word, "debug" included, gives Debug.
Level level_from_word(std::string_view word);

/// The level word in force: `option` if given, else $TIDEMARK_LOG when set
/// and valid UTF-8, else `default_word`.
std::string choose_level_word(const std::optional<std::string>& option, std::string_view default_word);

/// What a log file that cannot be opened does: ends the process (the
/// recorder), or leaves the terminal as the only sink, with one Warn naming
/// the file and the reason (the readers, which anyone who can read the
/// history may run).
enum class LogFileRule { kRequired, kOptional };

/// Sets up both sinks and the fatal-error hook. `option` is the level word
/// from the command line, `log_file` the program's log file (its directory is
/// never created; when the file is renamed or removed while the program runs,
/// the next record opens the path again). Failures before the sinks exist go
/// to standard error and end the process with status 101.
///
/// When $JOURNAL_STREAM names the device and inode of standard error, each
/// terminal line starts with its level's syslog priority ("<3>" Error, "<4>"
/// Warn, "<6>" Info, "<7>" Debug and Trace) for the journal to take off.
void log_init(const std::optional<std::string>& option, const std::string& log_file, std::string_view default_word,
              LogFileRule rule = LogFileRule::kRequired);

/// Global maximum level; Off until log_init.
extern std::atomic<int> g_max_level;

inline bool enabled(Level level) noexcept {
  return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

/// Writes one record to every sink that takes its level. Write failures are
/// ignored. Callable from any thread.
void emit(Level level, std::string_view target, const char* file, int line, std::string_view message) noexcept;

}  // namespace tidemark::log

#define TM_LOG(level, target, ...)                                                          \
  do {                                                                                      \
    if (::tidemark::log::enabled(level)) {                                                  \
      ::tidemark::log::emit(level, target, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
    }                                                                                       \
  } while (0)

#define LOG_ERROR(target, ...) TM_LOG(::tidemark::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) TM_LOG(::tidemark::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) TM_LOG(::tidemark::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) TM_LOG(::tidemark::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) TM_LOG(::tidemark::log::Level::Trace, target, __VA_ARGS__)
