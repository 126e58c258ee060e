#pragma once
// The part of the command line that both readers (tidescan, tidetrend)
// share, declared once: the history files, --since, --until, --key,
// --log-level and --local. Each reader adds them among its own options in
// the order its --help shows them; where the readers word an option
// differently (the files, --key, --local), the help text is passed in.
// After a successful parse, store_into() copies what was given into the
// reader's own arguments.

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tidemark::cli {

struct ReaderArgs {
  std::optional<std::vector<std::string>> filename;  // absent: the history directory
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::vector<std::string> key;  // --key patterns; empty: everything
  std::optional<std::string> log_level;
  bool local = false;                    // --local: times without a zone are local time
  std::optional<std::string> index_dir;  // --index-dir: where the history index lives
  bool no_index = false;                 // --no-index: neither read nor write it
};

class ReaderOptions {
 public:
  /// Adds nothing yet; `app` must outlive this.
  explicit ReaderOptions(CLI::App& app) : app_(app) {}
  ReaderOptions(const ReaderOptions&) = delete;
  ReaderOptions& operator=(const ReaderOptions&) = delete;

  /// FILENAME..., the files to read (none given: the history directory).
  CLI::Option* add_files(const std::string& help);
  /// --since SINCE, once.
  CLI::Option* add_since();
  /// --until UNTIL, once.
  CLI::Option* add_until();
  /// --key PATTERN, as often as wanted.
  CLI::Option* add_key(const std::string& help);
  /// --log-level LOG_LEVEL, once.
  CLI::Option* add_log_level();
  /// --local, a flag.
  CLI::Option* add_local(const std::string& help);
  /// --index-dir DIR, once, and the flag --no-index (they exclude each other).
  void add_index_dir();

  /// What the parsed command line gave for the options added.
  ReaderArgs args() const;

  /// Copies args() into the same-named fields of a reader's own arguments.
  template <class Args>
  void store_into(Args& out) const {
    ReaderArgs a = args();
    out.filename = std::move(a.filename);
    out.since = std::move(a.since);
    out.until = std::move(a.until);
    out.key = std::move(a.key);
    out.log_level = std::move(a.log_level);
    out.local = a.local;
    out.index_dir = std::move(a.index_dir);
    out.no_index = a.no_index;
  }

 private:
  CLI::App& app_;
  std::vector<std::string> files_;
  std::string since_;
  std::string until_;
  std::vector<std::string> key_;
  std::string log_level_;
  bool local_ = false;
  std::string index_dir_;
  bool no_index_ = false;
  CLI::Option* index_dir_opt_ = nullptr;
  CLI::Option* since_opt_ = nullptr;
  CLI::Option* until_opt_ = nullptr;
  CLI::Option* level_opt_ = nullptr;
};

}  // namespace tidemark::cli
