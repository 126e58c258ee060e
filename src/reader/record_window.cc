#include "reader/record_window.h"

namespace tidemark::reader {

std::optional<Record> RecordWindow::next() {
  if (ended_) return std::nullopt;
  for (;;) {
    std::optional<Record> r = records_.next();
    if (!r) return std::nullopt;
    if (drop_ && drop_(*r)) continue;
    if (!passed_) {
      if (since_ && *since_ > get_t(*r)) {
        if (on_early_) on_early_(*r);
        continue;
      }
      passed_ = true;
    }
    if (until_ && !(*until_ > get_t(*r))) {
      ended_ = true;
      return std::nullopt;
    }
    return r;
  }
}

}  // namespace tidemark::reader
