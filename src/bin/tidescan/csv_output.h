#pragma once
// The reader's CSV output (--csv): RFC 4180, a header row, then one row per
// value or range record; header and footer records are left out. Columns:
//   time  ISO 8601 with milliseconds, UTC with a "Z" (or local time with
//         its offset under --local)
//   key   the signal
//   type  value_integer, value_float, range_integer, range_float
//   value a value record's v
//   min, max, mean  a range record's min, max and avg
//   reason          forced, change, under_min, over_max, timeout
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

inline constexpr const char* kCsvHeader = "time,key,type,value,min,max,mean,reason\r\n";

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
