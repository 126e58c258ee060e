#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "filesig/channel.h"
#include "qellibsh/libsh.h"

namespace tidemark {

/// Samples the items and records them until a stop request; returns after
/// the last file is closed.
void write_loop(std::vector<qellibsh::LibShItem> items, const std::optional<std::string>& filename,
                const std::string& format, bool disable_aggregation,
                const std::atomic<bool>& ctrl_c, const ControlReceiver& control);

}  // namespace tidemark
