#pragma once
// The recorded signals: which items become signals, which of them are
// aggregated into ranges, and the state each one carries through the run.

#include <string>
#include <string_view>
#include <vector>

#include "qellibsh/libsh.h"
#include "signal_stats.h"

namespace tidemark {

struct SignalInfo {
  std::string k;
  qellibsh::LibShItem item;
  bool do_aggregation = false;
  SignalStats stats;
};

/// True for the names of aggregated signals: those starting with "IORSH_AI"
/// or "IORSH_AO", and "IORSH_LastData" and "IORSH_LastContact".
bool is_analog(std::string_view name);

/// True for the names of recorded items: "IORSH_" ones except
/// "IORSH_watchdog" and "IORSH_IORConnectIndikator", those starting with
/// "MEMSH_M_F", and "MEMSH_G_Operation".
bool is_selected(std::string_view name);

/// The signals among `items`, in order, each with its first value read; the
/// other items are released before this returns.
std::vector<SignalInfo> select_signals(std::vector<qellibsh::LibShItem> items, bool disable_aggregation);

}  // namespace tidemark
