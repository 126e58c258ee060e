#pragma once
// The reader's CSV output (--csv): RFC 4180, a header row, then one row per
// value or range record; header and footer records are left out. Columns:
//   time (UTC)  "2026-12-17 10:55:00.250": a date and time with milliseconds,
//               which spreadsheets read as one (an ISO 8601 "T…Z" they take
//               for text); under --local the local time, the header cell
//               naming the zone ("time (Europe/Berlin)"), followed by
//   utc_offset  (--local only) "+01:00": tells apart the hour that a
//               daylight-saving fall-back shows twice
//   key   the signal
//   type  value_integer, value_float, range_integer, range_float
//   value a value record's v
//   min, max, mean  a range record's min, max and avg
//   reason          forced, change, under_min, over_max, timeout
//   t     the record's t, seconds since 1970, as in the JSON lines
// A cell that does not apply, or a float that is not finite, is empty.
// Numbers are written as in the JSON lines. Rows end in CR LF; a cell with
// a comma, a quotation mark or a line break is quoted, its quotation marks
// doubled. A text cell that a spreadsheet would run as a formula (it begins
// with "=", "+", "-", "@", a tab or a CR) starts with "'"; numbers stay
// numbers. Each row is handed to the system whole, as the JSON lines are.

#include <string>
#include <string_view>

#include "record/record.h"

namespace tidemark::scan {

/// The header row: "time (UTC),key,…,reason,t", or under `local` the
/// time cell naming the local zone and the utc_offset column after it.
std::string csv_header(bool local);

/// The header's time cells: "time (UTC)", or under `local` the cell naming
/// the local zone and "utc_offset"; without the comma after them.
std::string csv_header_cells(bool local);

/// The time cells of a row at `t` ("time", or "time,utc_offset" under
/// `local`), without the comma after them.
std::string csv_time_cells(double t, bool local);

/// `text` as one CSV cell: quoted where it must be, and with a leading "'"
/// where a spreadsheet would take it for a formula.
std::string csv_text_cell(std::string_view text);

/// The CSV row of `r` (with its CR LF), or nothing for a header or footer.
std::string csv_row(const Record& r, bool local);

class CsvPrinter {
 public:
  /// Writes the header row at once. A failed write is fatal, as for the
  /// JSON lines, but for a pipe whose reader has gone (see closed()).
  explicit CsvPrinter(bool local, int fd = 1);

  /// Writes the row of `r`; false once the reader of the pipe has gone.
  bool print(const Record& r);
  /// True once standard output is a pipe whose reader has gone.
  bool closed() const { return closed_; }

 private:
  void write(const std::string& text);
  bool local_;
  int fd_;
  bool closed_ = false;
};

}  // namespace tidemark::scan
