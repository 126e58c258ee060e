#pragma once
// Internal to the logging library: writes the one "panic" record.

#include <string_view>

namespace tidemark {

/// Logs "thread '<name>' panicked at '<reason>': <file>:<line>" at Error with
/// target "panic", or writes it to standard error when no logger exists yet.
void log_panic_record(std::string_view reason, const char* file, int line) noexcept;

}  // namespace tidemark
