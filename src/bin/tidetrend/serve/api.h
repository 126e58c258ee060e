#pragma once
// The JSON API of `tidetrend --serve`, without sockets: the checks of every
// request parameter and the bodies of the answers. Every function is pure.
//
//   GET /api/signals                        takes no parameter
//   GET /api/trend?since=S&until=U[&points=P][&key=K]...
//     since, until  required; seconds since 1970 (UTC) as a finite decimal
//                   number ("1714557600", "1714557600.25", "-5", "1e9"; no
//                   hex, no inf or nan, nothing else); 0 <= since < until
//                   <= kLatestBound
//     points        an integer 1..kMaxPoints (default 2000); more is refused
//     key           any number up to kMaxKeys, each a pattern as --key takes
//                   it: not empty, at most kMaxKeyBytes bytes, valid UTF-8,
//                   matching at least one served signal
//   Any other parameter, and any parameter but key given twice, is refused.
//
// A refusal names the parameter: status 400 and error_json(). Nothing of a
// request is ever used as a path.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "page.h"
#include "trend/trend_source.h"

namespace tidemark::trend::serve {

/// The query parameters of a request, decoded, in the order given per name.
using Params = std::multimap<std::string, std::string>;

inline constexpr double kLatestBound = 4102444800;  // 2100-01-01T00:00:00Z
// So many keys of so many bytes fit the request line (at most 8 KB) even
// with every byte percent-encoded: 20 x ("&key=" + 3 x 128) = 7780 bytes.
inline constexpr size_t kMaxKeys = 20;
inline constexpr size_t kMaxKeyBytes = 128;
inline constexpr size_t kDefaultPoints = 2000;

/// Why a request was refused: one line, and the parameter it is about.
struct Refusal {
  std::string message;
  std::string parameter;
};

/// {"error":"<message>","parameter":"<parameter>"}; without "parameter"
/// when it is empty. Text that is not valid UTF-8 is shown with U+FFFD.
std::string error_json(std::string_view message, std::string_view parameter = {});

/// The query of /api/trend, or why it is refused. Key patterns are checked
/// for their form here; whether they match a served signal, by the source
/// (TrendAnswer::unserved_key).
std::variant<TrendQuery, Refusal> parse_trend_query(const Params& params);

/// The refusal of a key pattern that matches no served signal.
Refusal unserved_key_refusal(const std::string& key);

/// Refuses the first parameter given to a route that takes none.
std::optional<Refusal> check_no_parameters(const Params& params);

/// The answer of /api/signals: the catalogue and the server's clock `now`;
/// "unreadable" says why the history cannot be listed, when it cannot.
std::string signals_json(const Catalogue& catalogue, double now);

/// The answer of /api/trend: the JSON the static page embeds for the same
/// window, points and keys (`served` gives the --key and --group patterns of
/// the server; its keys stand in when the query names none), and "newest":
/// the time of the newest record of the whole history (null when unknown).
std::string trend_json(const TrendAnswer& answer, const TrendQuery& query, const PageInfo& served);

}  // namespace tidemark::trend::serve
