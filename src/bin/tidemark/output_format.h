#pragma once
// The two forms a recorder writes its history in, named on the command line
// by "msgpack" (the default, the form the readers read) and "json" (JSON
// lines). The word is read once, where the command line is parsed; from
// there on only the enum travels.

#include <optional>
#include <string>
#include <string_view>

namespace tidemark {

enum class OutputFormat { MessagePack, Json };

/// The format that `word` names ("msgpack", "json", exactly), or nothing.
std::optional<OutputFormat> parse_output_format(std::string_view word);

/// The extension of the history files in `format`: "msgpack" or "jsons".
std::string extension_for(OutputFormat format);

}  // namespace tidemark
