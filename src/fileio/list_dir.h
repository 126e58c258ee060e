#pragma once
// Listing a directory: every entry's name but "." and "..", whatever it is
// (hidden names, directories, dangling links and names that are not UTF-8
// included), in the order the directory gives them.

#include <string>
#include <vector>

#include "fileio/failure.h"

namespace tidemark {

/// Appends the names in `dir` to `names`. Returns nothing, or what failed:
/// "failed to open directory DIR: ERROR" or "failed to read directory DIR:
/// ERROR" (the names read before a failed read stay).
Failure try_list_dir(const std::string& dir, std::vector<std::string>& names);

}  // namespace tidemark
