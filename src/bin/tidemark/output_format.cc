/*
 * Maps exact, case-sensitive words to the format enum and the enum to a file extension.
 */
#include "output_format.h"

#include "history/history_format.h"

namespace tidemark {

std::optional<OutputFormat> parse_output_format(std::string_view word) {
  if (word == "msgpack") return OutputFormat::MessagePack;
  if (word == "json") return OutputFormat::Json;
  return std::nullopt;
}

std::string extension_for(OutputFormat format) {
  // The std::string argument selects the overload taking a word, not this function.
  return extension_for(std::string(format == OutputFormat::Json ? "json" : "msgpack"));
}

}  // namespace tidemark
