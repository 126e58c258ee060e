/*
 * Registers the shared reader options on a CLI11 parser and, once parsing is done, gathers what
 * they received into a ReaderArgs. Each add_ method binds a member of this object, so the parser
 * writes straight into it and args() means something only after a successful parse. Where an empty
 * value must differ from absence, the CLI::Option pointer is kept and its count decides.
 */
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
  // A vector option would otherwise take several values after one flag: in "--key A* b.xz" the
  // file name would become a second pattern.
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

void ReaderOptions::add_index_dir() {
  index_dir_opt_ = app_.add_option("--index-dir", index_dir_,
                                   "Where the history index lives: what was made once of each finished history "
                                   "file, kept so that views and questions need not read it again. Default: "
                                   "$CACHE_DIRECTORY (the service's), else $XDG_CACHE_HOME/tidemark, else "
                                   "~/.cache/tidemark. Never inside the history directory")
                       ->type_name("DIR")
                       ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  // The exclusion needs the pointer set just above, so --index-dir has to be registered first.
  app_.add_flag("--no-index", no_index_, "Neither read nor write the history index")->excludes(index_dir_opt_);
}

ReaderArgs ReaderOptions::args() const {
  // An option that a reader never added has a null pointer and counts as not given; --since "" has
  // count 1 and is stored as an empty string.
  const auto given = [](const CLI::Option* opt) { return opt != nullptr && opt->count() > 0; };
  ReaderArgs out;
  if (given(index_dir_opt_)) out.index_dir = index_dir_;
  out.no_index = no_index_;
  // No pointer is kept for the files: an empty list is itself the sign that none was named.
  if (!files_.empty()) out.filename = files_;
  if (given(since_opt_)) out.since = since_;
  if (given(until_opt_)) out.until = until_;
  out.key = key_;
  if (given(level_opt_)) out.log_level = log_level_;
  out.local = local_;
  return out;
}

}  // namespace tidemark::cli
