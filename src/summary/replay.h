#pragma once
// A view read from the records themselves, reduced as the static page does
// it: which signals a call shows (Wanted), the window over the record
// stream by the reader's window rule and a TrendBuilder (Replay), and the
// replay of the recent records from one chunk on (replay_recent).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "reader/key_filter.h"
#include "reader/window_rule.h"
#include "record/record.h"
#include "summary/recent_records.h"
#include "trend/trend_builder.h"
#include "trend/trend_source.h"

namespace tidemark::trend::serve {

/// Which signals a call shows: the server's patterns and the request's.
class Wanted {
 public:
  Wanted(const std::vector<std::string>& server, const std::vector<std::string>& request)
      : server_all_(server.empty()), request_all_(request.empty()), server_(server), request_(request) {}
  bool name(const std::string& n);
  /// From now on, only these of the signals the patterns let through.
  void only(std::set<std::string> names) { only_ = std::move(names); }
  bool record(const Record& r) {
    const std::string* n = reader::signal_name(r);
    return n == nullptr || name(*n);
  }

 private:
  bool server_all_, request_all_;
  reader::KeyFilter server_, request_;
  std::optional<std::set<std::string>> only_;
};

/// A window over a record stream reduced as read_trend does it (the
/// reader's window rule, then a TrendBuilder), for views finer than the
/// finest summary level. Records later than `latest` are passed over.
class Replay {
 public:
  Replay(const TrendQuery& q, size_t points, double latest, Wanted& wanted, const Cancelled& cancelled);

  /// The next record of the stream; false once the window is over or the
  /// request was cancelled.
  bool feed(const Record& r);
  void early(const Record& r) {
    if (wanted_.record(r)) builder_.early(r);
  }
  void carry(const Record& r) {
    if (wanted_.record(r)) builder_.carry(r);
  }
  /// Takes up a file in its middle before any record is fed, as if every
  /// record before there had been fed and found early: its `marker` (the
  /// header it began with), each signal's last record before there, and
  /// where the watch for stalls stood. Reading the file from its start
  /// after all gives the same as without it (its header starts over).
  void resume(const Record& marker, const std::vector<Record>& carried, const TrendBuilder::Watch& watch) {
    early(marker);
    for (const Record& r : carried) carry(r);
    builder_.resume_watch(watch);
  }
  /// The stream went past the window's end (a record later than `until`
  /// that was not handed over).
  void reached_until() { window_.end(); }
  /// The stream, of which only some signals' records were handed over,
  /// reached `t`: the values hold until its latest time, as they would
  /// had every record been handed over.
  void reached(double t) { reached_ = std::max(reached_.value_or(t), t); }
  bool over() const { return window_.ended() || cancelled_now_; }
  bool cancelled() const { return cancelled_now_; }
  Trend finish() { return builder_.finish(window_.ended() ? std::optional<double>(until_) : reached_); }

 private:
  TrendBuilder builder_;
  reader::WindowRule window_;
  double until_, latest_;
  Wanted& wanted_;
  const Cancelled& cancelled_;
  uint64_t seen_ = 0;
  bool cancelled_now_ = false;
  std::optional<double> reached_;
};

/// Replays `chunks` from chunk `from` on into `replay` (what came before
/// that chunk first). With `only`, the records of those signals alone (and
/// the file markers), as `replay` would keep them of all records; the
/// records after the first one at or after `until` are not read.
void replay_recent(const RecentRecords::Chunks& chunks, size_t from, double until, Replay& replay,
                   const std::set<std::string>* only);

}  // namespace tidemark::trend::serve
