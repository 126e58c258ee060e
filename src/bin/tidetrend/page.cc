/*
 * Builds the trend's JSON and the HTML page around it by appending to one string from front to
 * back. render_page lays out the style, body, data and scripts, and calls append_trend_json for
 * the data; that function writes the window, grid and gaps itself and hands each signal to
 * put_series. The put_* helpers keep no state, and each writes a complete JSON value, so the
 * caller supplies the commas and keys around it.
 */
#include "page.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "assets.h"
#include "text/json_string.h"

namespace tidemark::trend {
namespace {

// JSON has no NaN or infinity, so either becomes null.
void put_number(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // to_chars without a precision gives the shortest text that reads back as the same double, at
  // most 24 characters, so the buffer cannot run out and r.ec needs no look.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

// An absent value is null; a present one goes to the overload above, which may still write null
// for a non-finite number.
void put_number(std::string& out, const std::optional<double>& d) {
  if (d) {
    put_number(out, *d);
  } else {
    out += "null";
  }
}

void put_uint(std::string& out, uint64_t n) { out += std::to_string(n); }

/// A JSON string that is also safe inside an HTML <script> element.
void put_string(std::string& out, std::string_view s) { append_json_string(out, s, kPageJson); }

void put_strings(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    put_string(out, items[i]);
  }
  out.push_back(']');
}

void put_series(std::string& out, const SignalSeries& s) {
  out += "{\"name\":";
  put_string(out, s.name());
  out += s.kind() == SignalSeries::Kind::Range ? ",\"kind\":\"range\"" : ",\"kind\":\"value\"";
  // The key is left out, not written as null, when no value was carried in.
  if (s.carried_from()) {
    out += ",\"carried\":";
    put_number(out, *s.carried_from());
  }
  out += ",\"records\":";
  put_uint(out, s.records());
  if (s.reduced()) {
    out += ",\"reduced\":true,\"buckets\":[";
    // A flag, not the index, decides the comma, because uncovered cells are skipped: with only
    // cells 3 and 4 covered, cell 3 must come without a comma although i is 3.
    bool first = true;
    for (size_t i = 0; i < s.buckets().size(); ++i) {
      const Bucket& b = s.buckets()[i];
      if (!b.covered) continue;
      if (!first) out.push_back(',');
      first = false;
      out.push_back('[');
      // The cell's index goes first in its row, since a row's place in the array no longer tells
      // it once cells are skipped.
      put_uint(out, i);
      const double mid = s.kind() == SignalSeries::Kind::Value ? b.end_value : b.mean();
      for (const double d : {b.min, mid, b.max}) {
        out.push_back(',');
        put_number(out, d);
      }
      out.push_back(',');
      put_uint(out, b.records);
      out.push_back(']');
    }
  } else {
    out += ",\"reduced\":false,\"spans\":[";
    for (size_t i = 0; i < s.spans().size(); ++i) {
      const Span& p = s.spans()[i];
      if (i) out.push_back(',');
      out.push_back('[');
      put_number(out, p.t0);
      for (const double d : {p.t1, p.min, p.mean, p.max}) {
        out.push_back(',');
        put_number(out, d);
      }
      out.push_back(']');
    }
  }
  // Closes whichever array was opened, buckets or spans, and then the signal's object.
  out += "]}";
}

}  // namespace

void append_trend_json(std::string& out, const Trend& trend, const PageInfo& info) {
  out += "{\"since\":";
  put_number(out, info.since);
  out += ",\"until\":";
  put_number(out, info.until);
  out += ",\"first\":";
  put_number(out, trend.first_t);
  out += ",\"last\":";
  put_number(out, trend.last_t);
  out += ",\"files\":";
  put_strings(out, info.files);
  out += ",\"keys\":";
  put_strings(out, info.keys);
  out += ",\"groups\":";
  put_strings(out, info.groups);
  if (info.serve) out += ",\"serve\":true";
  out += ",\"records\":";
  put_uint(out, trend.records);
  out += ",\"points_asked\":";
  put_uint(out, info.points_asked);
  out += ",\"points\":";
  put_uint(out, trend.points);
  out += ",\"origin\":";
  put_number(out, trend.grid.origin);
  out += ",\"width\":";
  put_number(out, trend.grid.width);
  out += ",\"gaps\":[";
  for (size_t i = 0; i < trend.gaps.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    put_number(out, trend.gaps[i].from);
    out.push_back(',');
    put_number(out, trend.gaps[i].to);
    out.push_back(']');
  }
  out += "],\"signals\":[";
  for (size_t i = 0; i < trend.signals.size(); ++i) {
    if (i) out += ",\n";
    put_series(out, trend.signals[i]);
  }
  // The closing brace must stay the last character: trend_json in serve/api.cc removes it to add a
  // member.
  out += "]}";
}

std::string render_page(const Trend& trend, const PageInfo& info) {
  std::string page;
  // Only a first guess to save reallocations; the string still grows when the JSON and the rest
  // need more.
  page.reserve(kDygraphJs.size() + kPageScript.size() + 4096);
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>tidetrend</title>\n<style>\n";
  page += kDygraphCss;
  page += "\n";
  page += kPageStyle;
  page += "</style>\n</head>\n<body>\n";
  page += kPageBody;
  // The browser does not run a script of this type, it only keeps the text. The element stands
  // before the two scripts, so it is already in the document when they run, and the library comes
  // before the page script.
  page += "<script type=\"application/json\" id=\"trend-data\">";
  append_trend_json(page, trend, info);
  page += "</script>\n<script>\n";
  page += kDygraphJs;
  page += "\n</script>\n<script>\n";
  page += kPageScript;
  page += "\n</script>\n</body>\n</html>\n";
  return page;
}

}  // namespace tidemark::trend
