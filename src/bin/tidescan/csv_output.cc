/*
 * Turns records into CSV rows and writes them to a descriptor. csv_row picks the branch by record
 * kind, lead appends the cells that rows share, and the other helpers append to the same string,
 * so a row is complete before CsvPrinter writes it. CsvPrinter sends the header from its
 * constructor, and once a write reports a gone reader, closed_ stays set and later writes are
 * skipped.
 */
#include "csv_output.h"

#include "output.h"
#include "reader/time_forms.h"
#include "record/float_text.h"

namespace tidemark::scan {
namespace {

/// A text cell. One that a spreadsheet would take for a formula (it begins
/// with "=", "+", "-", "@", a tab or a CR) gets a leading "'", which shows
/// it as the text it is.
void cell(std::string& row, std::string_view text) {
  // The empty test must come first, because front() on an empty view is undefined.
  const bool formula = !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    if (formula) row += '\'';
    row += text;
    return;
  }
  row += '"';
  // The apostrophe goes inside the quotes to be part of the cell's text: =a,b becomes "'=a,b".
  if (formula) row += '\'';
  for (char c : text) {
    if (c == '"') row += '"';
    row += c;
  }
  row += '"';
}

void number(std::string& row, double d) {
  std::string text;
  append_json_f64(text, d);
  if (text != "null") row += text;
}

void number(std::string& row, const RecordNum& n) {
  // Integers bypass the double overload, which would round large ones beyond 2^53.
  if (n.is_int()) {
    row += std::to_string(n.as_int());
  } else {
    number(row, n.as_float());
  }
}

/// time,key,type: the cells every row starts with.
void lead(std::string& row, double t, const std::string& k, std::string_view type, bool local) {
  row += csv_time_cells(t, local);
  row += ',';
  cell(row, k);
  row += ',';
  row += type;
  row += ',';
}

}  // namespace

std::string csv_text_cell(std::string_view text) {
  std::string out;
  cell(out, text);
  return out;
}

std::string csv_header_cells(bool local) {
  std::string cells;
  cell(cells, "time (" + (local ? reader::local_zone_name() : std::string("UTC")) + ")");
  return cells + (local ? ",utc_offset" : "");
}

std::string csv_header(bool local) { return csv_header_cells(local) + ",key,type,value,min,max,mean,reason,t\r\n"; }

std::string csv_time_cells(double t, bool local) {
  return local ? reader::sheet_time(t, true) + ',' + reader::utc_offset(t) : reader::sheet_time(t, false);
}

std::string csv_row(const Record& r, bool local) {
  std::string row;
  if (const auto* v = std::get_if<ValueRecord>(&r)) {
    lead(row, v->t, v->k, wire_name(v->type_), local);
    number(row, v->v);
    // The first comma ends the value cell and the other three leave min, max and mean empty, so
    // reason lands under its own heading.
    row += ",,,,";
    row += wire_name(v->reason);
  } else if (const auto* g = std::get_if<RangeRecord>(&r)) {
    lead(row, g->t, g->k, wire_name(g->type_), local);
    // lead already ended the type cell, so this comma leaves value empty.
    row += ',';
    number(row, g->min);
    row += ',';
    number(row, g->max);
    row += ',';
    number(row, g->avg);
    row += ',';
    row += wire_name(g->reason);
  } else {
    return row;
  }
  row += ',';
  append_json_f64(row, get_t(r));
  row += "\r\n";
  return row;
}

CsvPrinter::CsvPrinter(bool local, int fd) : local_(local), fd_(fd) { write(csv_header(local)); }

bool CsvPrinter::print(const Record& r) {
  const std::string row = csv_row(r, local_);
  if (!row.empty()) write(row);
  return !closed_;
}

void CsvPrinter::write(const std::string& text) {
  if (!closed_) closed_ = !print_text(text, fd_);
}

}  // namespace tidemark::scan
