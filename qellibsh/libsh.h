#pragma once
// Placeholder until the store client lands: an empty item list.

#include <string>
#include <utility>
#include <vector>

namespace qellibsh {

class LibShItem {};

inline std::vector<LibShItem> load_items(
    const std::vector<std::pair<std::string, std::string>>& /*definitions*/) {
  return {};
}

}  // namespace qellibsh
