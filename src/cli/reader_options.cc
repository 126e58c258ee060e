#include "cli/reader_options.h"

namespace tidemark::cli {

CLI::Option* ReaderOptions::add_files(const std::string& help) {
  return app_.add_option("FILENAME", files_, help)->type_name("FILENAME");
}

CLI::Option* ReaderOptions::add_since() {
  since_opt_ = app_.add_option("--since", since_, "Starting date of requested interval")
                   ->type_name("SINCE")
                   ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  return since_opt_;
}

CLI::Option* ReaderOptions::add_until() {
  until_opt_ = app_.add_option("--until", until_, "Ending date of requested interval")
                   ->type_name("UNTIL")
                   ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  return until_opt_;
}

CLI::Option* ReaderOptions::add_key(const std::string& help) {
  return app_.add_option("--key", key_, help)
      ->type_name("PATTERN")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

CLI::Option* ReaderOptions::add_log_level() {
  level_opt_ = app_.add_option("--log-level", log_level_, "Set log level")
                   ->type_name("LOG_LEVEL")
                   ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  return level_opt_;
}

CLI::Option* ReaderOptions::add_local(const std::string& help) { return app_.add_flag("--local", local_, help); }

ReaderArgs ReaderOptions::args() const {
  const auto given = [](const CLI::Option* opt) { return opt != nullptr && opt->count() > 0; };
  ReaderArgs out;
  if (!files_.empty()) out.filename = files_;
  if (given(since_opt_)) out.since = since_;
  if (given(until_opt_)) out.until = until_;
  out.key = key_;
  if (given(level_opt_)) out.log_level = log_level_;
  out.local = local_;
  return out;
}

}  // namespace tidemark::cli
