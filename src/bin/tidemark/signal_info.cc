/*
 * Picks the items to record by exact, case-sensitive name tests and gives each one statistics that
 * start from a first reading.
 */
#include "signal_info.h"

#include <utility>

#include "logging/log.h"

namespace tidemark {

bool is_analog(std::string_view name) {
  return name.starts_with("IORSH_AI") || name.starts_with("IORSH_AO") || name == "IORSH_LastData" ||
         name == "IORSH_LastContact";
}

bool is_selected(std::string_view name) {
  // An IORSH_ name is decided here and never reaches the MEMSH_ tests.
  if (name.starts_with("IORSH_")) {
    return name != "IORSH_watchdog" && name != "IORSH_IORConnectIndikator";
  }
  return name.starts_with("MEMSH_M_F") || name == "MEMSH_G_Operation";
}

std::vector<SignalInfo> select_signals(std::vector<qellibsh::LibShItem> items, bool disable_aggregation) {
  std::vector<SignalInfo> signals;
  for (auto& item : items) {
    std::string k = item.name();
    if (!is_selected(k)) continue;
    const bool aggregate = !disable_aggregation && is_analog(k);
    // Read before the item is moved: the braces below are evaluated left to right, so a read in
    // the last field would see a moved-from item.
    const qellibsh::LibShItemRawValue first = item.value();
    signals.push_back(SignalInfo{std::move(k), std::move(item), aggregate, SignalStats(first)});
  }
  // The loop moves items out but erases none, so items.size() in the warning is still the number
  // defined.
  if (signals.empty()) {
    LOG_WARN("tidemark",
             "no item is selected for recording (of {} defined): history files will "
             "hold only a header and a footer",
             items.size());
  }
  // The items that were not selected go now; the moved-from ones hold nothing.
  std::vector<qellibsh::LibShItem>().swap(items);
  return signals;
}

}  // namespace tidemark
