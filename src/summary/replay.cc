/*
 * Runs records through a time window into a trend builder. A replay of the store first hands over
 * what came before the starting chunk, then feeds chunks in order, either whole or only at the
 * positions of chosen signals and markers. In the second case skipped records never reach the
 * window, so the times reached and the window's end are reported separately.
 */
#include "summary/replay.h"

#include <algorithm>

#include "trend/read_trend.h"

namespace tidemark::trend::serve {
namespace {

constexpr uint64_t kPollEvery = 4096;  // records between two looks at `cancelled`

TrendOptions options_of(const TrendQuery& q, size_t points) {
  TrendOptions o;
  o.since = q.since;
  o.until = q.until;
  o.points = points;
  return o;
}

/// The positions in `c`, before `end`, of its file markers and of the records of `only`, in order.
void pick(const RecentRecords::Chunk& c, uint32_t end, const std::set<std::string>& only,
          std::vector<uint32_t>& picked) {
  picked.clear();
  for (uint32_t j : c.markers) {
    if (j < end) picked.push_back(j);
  }
  for (const std::string& name : only) {
    const auto it = c.positions.find(name);
    if (it == c.positions.end()) continue;
    for (uint32_t j : it->second) {
      if (j < end) picked.push_back(j);
    }
  }
  // Each list is ascending but they were appended one after another: markers 0, then signals at 1,
  // 4 and 2, 3 give 0 1 4 2 3, which must go back into stream order.
  std::sort(picked.begin(), picked.end());
}

/// How many records of `c` lie before `until`, telling `replay` how far the stream reached.
uint32_t end_before(const RecentRecords::Chunk& c, double until, Replay& replay) {
  auto end = static_cast<uint32_t>(c.records.size());
  if (c.last_t < until) {
    replay.reached(c.last_t);
    return end;
  }
  for (uint32_t j = 0; j < end; ++j) {
    const double t = get_t(c.records[j]);
    // The first record at or after `until` cuts the chunk, even if earlier times follow: times 5,
    // 12, 8 with `until` 10 return 1, and only 5 counts as reached.
    if (t >= until) return j;
    replay.reached(t);
  }
  return end;
}

}  // namespace

bool Wanted::name(const std::string& n) {
  if (only_ && only_->count(n) == 0) return false;
  return (server_all_ || server_.matches(n)) && (request_all_ || request_.matches(n));
}

Replay::Replay(const TrendQuery& q, size_t points, double latest, Wanted& wanted, const Cancelled& cancelled)
    : builder_(options_of(q, points)),
      window_(q.since, q.until),
      until_(q.until),
      latest_(latest),
      wanted_(wanted),
      cancelled_(cancelled) {}

bool Replay::feed(const Record& r) {
  if (++seen_ % kPollEvery == 0 && cancelled_ && cancelled_()) {
    cancelled_now_ = true;
    return false;
  }
  if (!plausible(r, latest_)) return true;
  // Placed before the signal filter, so a record of an unwanted signal can end the window too.
  switch (window_.place(get_t(r))) {
    case reader::WindowRule::Place::kEarly:
      if (wanted_.record(r)) builder_.early(r);
      return true;
    case reader::WindowRule::Place::kEnded: return false;
    case reader::WindowRule::Place::kInside: break;
  }
  if (wanted_.record(r)) builder_.add(r);
  return true;
}

void replay_recent(const RecentRecords::Chunks& chunks, size_t from, double until, Replay& replay,
                   const std::set<std::string>* only) {
  // `from` must be a valid index, so `chunks` may not be empty.
  const RecentRecords::Before& before = chunks[from]->before;
  if (before.marker) replay.early(*before.marker);
  for (const auto& [name, r] : before.last) replay.carry(r);
  std::vector<uint32_t> picked;
  for (size_t i = from; i < chunks.size() && !replay.over(); ++i) {
    const RecentRecords::Chunk& c = *chunks[i];
    if (!only) {
      for (const Record& r : c.records) {
        if (!replay.feed(r)) break;
      }
      continue;
    }
    const uint32_t end = end_before(c, until, replay);
    pick(c, end, *only, picked);
    for (uint32_t j : picked) {
      if (!replay.feed(c.records[j])) break;
    }
    // The record that ended the chunk was not fed, so the window has to be told; otherwise the
    // loop would go on to later chunks and finish() would not close at `until`.
    if (end < c.records.size()) replay.reached_until();
  }
}

}  // namespace tidemark::trend::serve
