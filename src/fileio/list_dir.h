#pragma once
// Listing a directory: every entry's name but "." and "..", whatever it is
// (hidden names, directories, dangling links and names that are not UTF-8
// included), in the order the directory gives them.

#include <string>
#include <vector>

namespace tidemark {

/// Appends the names in `dir` to `names`. Returns 0, or the errno of the
/// open or of the read that failed (the names read before it stay).
int list_dir(const std::string& dir, std::vector<std::string>& names);

}  // namespace tidemark
