#pragma once
// For the recorder's unit tests: the log goes to standard error at every
// level, so that a test can capture the lines of the call it makes. Set up
// once per process, by the first test that needs it, whichever file it is in.

#include <string>

#include "logging/log.h"
#include "support/process.h"

namespace tidemark {

inline void log_to_stderr() {
  static const testing::TempDir dir;
  static const bool done = (log::log_init(std::string("trace"), dir / "tidemark.log", "info"), true);
  (void)done;
}

}  // namespace tidemark
