/*
 * Pulls records through the drop filter, then the window rule, until one lies inside.
 */
#include "reader/record_window.h"

namespace tidemark::reader {

std::optional<Record> RecordWindow::next() {
  if (rule_.ended()) return std::nullopt;
  for (;;) {
    std::optional<Record> r = records_.next();
    if (!r) return std::nullopt;
    // A dropped record never reaches the rule, so it can neither open nor end the window.
    if (drop_ && drop_(*r)) continue;
    switch (rule_.place(get_t(*r))) {
      case WindowRule::Place::kEarly:
        if (on_early_) on_early_(*r);
        continue;
      case WindowRule::Place::kEnded: return std::nullopt;
      case WindowRule::Place::kInside: return r;
    }
  }
}

}  // namespace tidemark::reader
