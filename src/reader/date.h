#pragma once
// The date forms of the readers' interval bounds, read as UTC (time_forms.h
// adds the forms operators write).

#include <optional>
#include <string>
#include <string_view>

namespace tidemark::reader {

/// A time in seconds since 1970-01-01T00:00:00 UTC, or the reason there is none.
struct ParsedDate {
  std::optional<double> time;
  std::string error;  // set when time is absent
};

/// Reads `text` as one of, in this order and each against the whole text:
///   YYYY-MM-DDTHH:MM:SS, YYYY-MM-DD HH:MM:SS, YYYY-MM-DDTHH:MM, YYYY-MM-DD HH:MM
/// A text with neither 'T' nor ' ' gets "T00:00" appended first (a date alone
/// means midnight). The year has exactly four digits; month, day, hour, minute
/// and second one or two. No sign, no blank around a field, no fraction, no
/// time zone. The date must exist in the Gregorian calendar, the hour lie in
/// 0..23, the minute and the second in 0..59 (no leap second). The error is
/// "failed to parse datetime '<text, completed as above>'".
ParsedDate try_parse_date(std::string_view text);

}  // namespace tidemark::reader
