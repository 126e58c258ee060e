#pragma once
// What the trend server asks of the history: the signals it holds and the
// trend of any window at a chosen number of points. The HTTP layer checks
// every parameter before it asks; a source may rely on since < until,
// finite bounds, 1 <= points <= kMaxPoints and patterns that are not empty.
// Every member may be called from several request threads at once.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "trend/signal_series.h"
#include "trend/trend_builder.h"

namespace tidemark::trend::serve {

/// The most buckets per signal one answer may hold.
inline constexpr size_t kMaxPoints = 20000;

struct SignalInfo {
  std::string name;
  SignalSeries::Kind kind = SignalSeries::Kind::Value;
  double first = 0;  // the first and last time of the history that holds it
  double last = 0;
};

struct Catalogue {
  std::vector<SignalInfo> signals;  // by name, narrowed to the server's --key patterns
  std::optional<double> first;      // the first and last record time of the history
  std::optional<double> last;
  std::optional<std::string> unreadable;  // why the history cannot be listed now, if it cannot
};

struct TrendQuery {
  double since = 0;
  double until = 0;
  std::vector<std::string> keys;  // patterns as --key takes them; empty: every served signal
  size_t points = 2000;           // buckets per signal, at most
};

struct TrendAnswer {
  /// A pattern of the query's keys that matches no served signal: nothing
  /// was drawn (the patterns are checked against the catalogue of the
  /// files that the view lists, before anything is read).
  std::optional<std::string> unserved_key;
  Trend trend;
  std::vector<std::string> files;  // the files the answer was drawn from, in order
  std::optional<double> newest;    // the newest record time of the whole history, when known
};

/// The first of `keys` that matches no signal of `catalogue` (as --key
/// matches: shell glob, case-sensitive, the whole name).
std::optional<std::string> first_unserved_key(const std::vector<std::string>& keys, const Catalogue& catalogue);

/// Answers true once the client has gone away: a source polls it while it
/// reads and then gives up.
using Cancelled = std::function<bool()>;

class TrendSource {
 public:
  virtual ~TrendSource() = default;

  /// Every signal of the history, by name.
  virtual Catalogue signals() = 0;

  /// The trend of [since, until], as the static page would show it for that
  /// window; only `unserved_key` when a key pattern of the query matches no
  /// served signal. Nothing when `cancelled` answered true.
  virtual std::optional<TrendAnswer> trend(const TrendQuery& query, const Cancelled& cancelled) = 0;
};

}  // namespace tidemark::trend::serve
