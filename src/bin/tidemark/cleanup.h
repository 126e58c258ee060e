#pragma once

#include <string>

namespace tidemark {

/// Repairs the unfinished history files of `dir` left by an earlier run.
void cleanup(const std::string& dir);

}  // namespace tidemark
