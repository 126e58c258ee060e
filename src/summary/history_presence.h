#pragma once
// Whether the history directory can be listed, said once when that changes:
// a Warn when it vanishes or cannot be listed (with the reason), an Info
// when it can be listed again. Thread-safe.

#include <mutex>
#include <optional>
#include <string>

namespace tidemark::trend::serve {

class HistoryPresence {
 public:
  explicit HistoryPresence(std::string dir) : dir_(std::move(dir)) {}

  /// Looks now: nothing when the directory can be listed, else why not.
  std::optional<std::string> check();
  /// What the last check found.
  std::optional<std::string> last() const;

 private:
  const std::string dir_;
  mutable std::mutex mu_;
  std::optional<std::string> why_;  // guarded by mu_
};

}  // namespace tidemark::trend::serve
