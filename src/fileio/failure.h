#pragma once
// The shape of a handled failure in the file layer: nothing on success, or
// what went wrong as one line of text that names the path and the system
// error, ready for the caller to log or to end the program with.

#include <optional>
#include <string>

namespace tidemark {

using Failure = std::optional<std::string>;

}  // namespace tidemark
