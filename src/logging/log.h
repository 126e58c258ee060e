#pragma once
// The process-wide logger: a terminal sink (standard error) at the chosen
// level and a file sink (appended to) at Debug, both with the same fixed line
// layout. Every record has a level and a target naming the emitting module.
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
std::string choose_level_word(const std::optional<std::string>& option,
                              std::string_view default_word);

/// Sets up both sinks and the fatal-error hook. `option` is the level word
/// from the command line, `log_file` the program's log file (its directory is
/// never created). Failures before the sinks exist go to standard error and
/// end the process with status 101.
void log_init(const std::optional<std::string>& option, const std::string& log_file,
              std::string_view default_word);

/// Global maximum level; Off until log_init.
extern std::atomic<int> g_max_level;

inline bool enabled(Level level) noexcept {
  return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

/// Writes one record to every sink that takes its level. Write failures are
/// ignored. Callable from any thread.
void emit(Level level, std::string_view target, const char* file, int line,
          std::string_view message) noexcept;

}  // namespace tidemark::log

#define TM_LOG(level, target, ...)                                                   \
  do {                                                                               \
    if (::tidemark::log::enabled(level)) {                                           \
      ::tidemark::log::emit(level, target, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
    }                                                                                \
  } while (0)

#define LOG_ERROR(target, ...) TM_LOG(::tidemark::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) TM_LOG(::tidemark::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) TM_LOG(::tidemark::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) TM_LOG(::tidemark::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) TM_LOG(::tidemark::log::Level::Trace, target, __VA_ARGS__)
