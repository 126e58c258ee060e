/*
 * Checks decoded request parameters and builds the JSON bodies of the answers. parse_trend_query
 * checks names and repeats first, then the bounds, points and keys, and returns at the first
 * fault, so a request gets one Refusal, which error_json can turn into a body. trend_json takes
 * the parsed query and the answer to it, and extends what append_trend_json writes for the static
 * page. No state is kept between calls.
 */
#include "serve/api.h"

#include <charconv>
#include <cmath>

#include "text/json_string.h"
#include "text/utf8.h"

namespace tidemark::trend::serve {
namespace {

/// Appends `s` as a JSON string; bytes that are not UTF-8 become U+FFFD.
void put_string(std::string& out, std::string_view s) { append_json_string(out, s, kApiJson); }

// Needs a finite number: to_chars would write inf or nan, which is not JSON. The overload below
// makes that check, so callers with a plain double wrap it in an optional to reach it.
void put_number(std::string& out, double d) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

void put_number(std::string& out, const std::optional<double>& d) {
  if (d && std::isfinite(*d)) {
    put_number(out, *d);
  } else {
    out += "null";
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// Skips one or more digits at `i`; false when there is none.
bool digits(std::string_view s, size_t& i) {
  const size_t start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  return i > start;
}

/// A decimal number: -?D+(.D+)?([eE][+-]?D+)?, finite as a double.
std::optional<double> decimal(std::string_view s) {
  if (s.size() > 64) return std::nullopt;
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (!digits(s, i)) return std::nullopt;
  // Steps over the point and then wants a digit, so "1." is refused; ".5" has already failed the
  // check above.
  if (i < s.size() && s[i] == '.' && (++i, !digits(s, i))) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits(s, i)) return std::nullopt;
  }
  // Text left over refuses the whole: "12abc" stops at index 2 of 5.
  if (i != s.size()) return std::nullopt;
  double value = 0;
  // from_chars alone would also take "inf" and "nan", hence the check of the form first. "1e999"
  // passes that check but is out of range for a double, and ec refuses it.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Points into `params`, so it holds only as long as they do. With a repeated name it would give
// one value and hide the rest; parse_trend_query has refused repeats before it calls this.
const std::string* single(const Params& params, const std::string& name) {
  const auto it = params.find(name);
  return it == params.end() ? nullptr : &it->second;
}

// Adds the quotes but escapes nothing: put_string does that when the message goes into a body, and
// doing it here too would escape twice.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  out.append(s);
  out.push_back('"');
  return out;
}

}  // namespace

std::string error_json(std::string_view message, std::string_view parameter) {
  std::string out = "{\"error\":";
  put_string(out, message);
  if (!parameter.empty()) {
    out += ",\"parameter\":";
    put_string(out, parameter);
  }
  out += "}";
  return out;
}

std::variant<TrendQuery, Refusal> parse_trend_query(const Params& params) {
  // upper_bound jumps past all entries of the same name, so each name is looked at once. The map
  // is sorted, so of two unknown names the refusal gives the first in sort order, not in request
  // order.
  for (auto it = params.begin(); it != params.end(); it = params.upper_bound(it->first)) {
    const std::string& name = it->first;
    if (name != "since" && name != "until" && name != "points" && name != "key") {
      return Refusal{"unknown parameter " + quoted(name) + " (known: since, until, points, key)", name};
    }
    if (name != "key" && params.count(name) > 1) {
      return Refusal{name + " is given more than once", name};
    }
  }

  TrendQuery query;
  double* bounds[] = {&query.since, &query.until};
  const char* names[] = {"since", "until"};
  for (int b = 0; b < 2; ++b) {
    const std::string* text = single(params, names[b]);
    if (text == nullptr) return Refusal{std::string(names[b]) + " is missing", names[b]};
    const auto value = decimal(*text);
    if (!value) {
      return Refusal{
          std::string(names[b]) + " must be a decimal number of seconds since 1970 (UTC), not " + quoted(*text),
          names[b]};
    }
    // "-5" is a proper decimal and is refused only here. The message spells the limit out, so it
    // must change together with kLatestBound.
    if (*value < 0 || *value > kLatestBound) {
      return Refusal{std::string(names[b]) + " must lie from 0 to 4102444800 (1970 to 2100)", names[b]};
    }
    *bounds[b] = *value;
  }
  // Equal bounds are refused too, as the window would be empty.
  if (!(query.since < query.until)) return Refusal{"until must be later than since", "until"};

  if (const std::string* text = single(params, "points")) {
    size_t value = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // Leftover text as in "20x" shows as an end before the last character, and a number too big
    // for size_t as an error in ec.
    if (text->empty() || !is_digit((*text)[0]) || ec != std::errc() || end != text->data() + text->size() ||
        value < 1 || value > kMaxPoints) {
      return Refusal{"points must be an integer from 1 to " + std::to_string(kMaxPoints) + ", not " + quoted(*text),
                     "points"};
    }
    query.points = value;
  } else {
    query.points = kDefaultPoints;
  }

  // Equal names keep their insertion order in a multimap, so the patterns stay in that order.
  const auto [first, last] = params.equal_range("key");
  for (auto it = first; it != last; ++it) {
    const std::string& key = it->second;
    // Tested before the key is added: the 20th is still taken, the 21st refused.
    if (query.keys.size() == kMaxKeys) {
      return Refusal{"key is given more than " + std::to_string(kMaxKeys) + " times", "key"};
    }
    if (key.empty()) return Refusal{"key must not be empty", "key"};
    // Counts bytes, not characters: 128 bytes hold only 64 two-byte letters.
    if (key.size() > kMaxKeyBytes) {
      return Refusal{"key must be at most " + std::to_string(kMaxKeyBytes) + " bytes long", "key"};
    }
    if (!is_valid_utf8(key)) return Refusal{"key must be valid UTF-8", "key"};
    // A NUL is valid UTF-8, so it needs a check of its own.
    if (key.find('\0') != std::string::npos) return Refusal{"key must not hold a NUL", "key"};
    query.keys.push_back(key);
  }
  return query;
}

Refusal unserved_key_refusal(const std::string& key) {
  return Refusal{"key " + quoted(key) + " matches no signal served", "key"};
}

std::optional<Refusal> check_no_parameters(const Params& params) {
  if (params.empty()) return std::nullopt;
  const std::string& name = params.begin()->first;
  return Refusal{"unknown parameter " + quoted(name) + " (this path takes none)", name};
}

std::string signals_json(const Catalogue& catalogue, double now) {
  std::string out = "{\"signals\":[";
  for (size_t i = 0; i < catalogue.signals.size(); ++i) {
    const SignalInfo& s = catalogue.signals[i];
    if (i) out += ",\n";
    out += "{\"name\":";
    put_string(out, s.name);
    out += s.kind == SignalSeries::Kind::Range ? ",\"kind\":\"range\"" : ",\"kind\":\"value\"";
    out += ",\"first\":";
    // Wrapped to pick the overload that writes null for a number that is not finite.
    put_number(out, std::optional<double>(s.first));
    out += ",\"last\":";
    put_number(out, std::optional<double>(s.last));
    out += "}";
  }
  out += "],\"first\":";
  put_number(out, catalogue.first);
  out += ",\"last\":";
  put_number(out, catalogue.last);
  out += ",\"now\":";
  put_number(out, std::optional<double>(now));
  if (catalogue.unreadable) {
    out += ",\"unreadable\":";
    put_string(out, *catalogue.unreadable);
  }
  out += "}";
  return out;
}

std::string trend_json(const TrendAnswer& answer, const TrendQuery& query, const PageInfo& served) {
  // `serve` keeps its default of false, so the answer has no "serve" member.
  PageInfo info;
  info.since = query.since;
  info.until = query.until;
  info.files = answer.files;
  info.keys = query.keys.empty() ? served.keys : query.keys;
  info.groups = served.groups;
  info.points_asked = query.points;
  std::string out;
  append_trend_json(out, answer.trend, info);
  // Beside what the static page holds: the newest record of the whole history.
  out.pop_back();
  // The object's closing brace has just been removed, so this becomes one more member: {"a":1}
  // turns into {"a":1,"newest":5}. This relies on append_trend_json ending with that brace.
  out += ",\"newest\":";
  put_number(out, answer.newest);
  out += "}";
  return out;
}

}  // namespace tidemark::trend::serve
