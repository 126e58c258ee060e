#include "trend/trend_builder.h"

#include <algorithm>
#include <cmath>

namespace tidemark::trend {
namespace {

constexpr double kInitialWidth = 0.001;  // seconds, when the window's length is unknown

double as_double(const RecordNum& n) { return n.is_int() ? n.as_int() : n.as_float(); }

}  // namespace

TrendBuilder::TrendBuilder(TrendOptions options) : options_(options) {
  options_.points = std::max<size_t>(options_.points, 1);
  options_.min_points = std::min(options_.min_points, options_.points);
  if (options_.since) start_grid(*options_.since);
}

size_t TrendBuilder::limit() const {
  const size_t n = std::max<size_t>(series_.size(), 1);
  return std::max(options_.min_points, std::min(options_.points, options_.page_budget / n));
}

void TrendBuilder::start_grid(double t) {
  BucketGrid g;
  g.origin = t;
  g.width = kInitialWidth;
  if (options_.cell_width) {
    g.width = *options_.cell_width;
    g.origin = options_.cell_origin ? *options_.cell_origin : std::floor(t / g.width) * g.width;
    grid_ = g;
    return;
  }
  if (options_.since && options_.until && *options_.until > *options_.since) {
    g.width = (*options_.until - *options_.since) / static_cast<double>(options_.points);
  }
  grid_ = g;
}

size_t TrendBuilder::last_cell(const Span& s) const {
  return std::max(grid_->last_index(s.t0, s.t1), grid_->index(s.rec_t));
}

void TrendBuilder::note_reach(const Span& s) {
  // Cells only merge pairwise, so the span that reaches the furthest cell
  // now does so on every coarser grid too.
  if (!reach_ || last_cell(s) > last_cell(*reach_)) reach_ = s;
  grow_grid();
}

void TrendBuilder::grow_grid() {
  if (options_.cell_width) return;
  while (reach_ && last_cell(*reach_) >= limit()) {
    grid_->width *= 2;
    for (auto& [name, s] : series_) s.coarsen();
  }
}

void TrendBuilder::refit() {
  grow_grid();
  for (auto& [name, s] : series_) s.fit(*grid_, limit());
}

void TrendBuilder::put(const std::string& k, SignalSeries::Kind kind, Span s) {
  if (std::isnan(s.min) || std::isnan(s.max) || std::isnan(s.mean)) return;
  if (stall_) {
    if (stall_->held.size() < options_.page_budget) {
      stall_->held.push_back({k, {kind, s}});
      return;
    }
    resolve(std::nullopt);  // too much to hold back: no gap, as when a range reaches into it
  }
  const double lower = grid_->origin;
  s.t0 = std::max(s.t0, lower);
  if (s.t1 < s.t0) return;  // wholly before the window
  note_reach(s);
  auto it = series_.find(k);
  if (it == series_.end()) {
    it = series_.emplace(k, SignalSeries(k, kind)).first;
    refit();  // one more signal: fewer points each
  }
  if (kind == SignalSeries::Kind::Range) it->second.set_kind(kind);
  if (s.records == 0 && s.rec_t < lower) it->second.set_carried_from(s.rec_t);
  it->second.add(s, *grid_, limit());
}

void TrendBuilder::close_holds(double t) {
  for (const auto& [k, h] : holds_) put(k, h.kind, Span{h.t0, t, h.min, h.max, h.mean, h.rec_t, h.records});
  holds_.clear();
}

/// Ends the value that holds for `k`, if any, at `t`.
void TrendBuilder::end_hold(const std::string& k, double t) {
  const auto it = holds_.find(k);
  if (it == holds_.end()) return;
  const Hold h = it->second;
  holds_.erase(it);
  if (t > h.t0 || h.kind == SignalSeries::Kind::Value) {
    put(k, h.kind, Span{h.t0, t, h.min, h.max, h.mean, h.rec_t, h.records});
  }
}

void TrendBuilder::new_file() {
  if (stall_) resolve(std::nullopt);  // not shown by every range before the file ended
  reached_.reset();
  file_ranges_.clear();
}

/// Follows the records of the current file for a stretch with no record and
/// no range over it (see the header).
void TrendBuilder::watch(const Record& r) {
  if (std::holds_alternative<HeaderRecord>(r) || std::holds_alternative<FooterRecord>(r)) {
    new_file();
    reached_ = get_t(r);
    return;
  }
  const double t = get_t(r);
  const auto* g = std::get_if<RangeRecord>(&r);
  const double start = g && g->t_prev && *g->t_prev <= t ? *g->t_prev : t;
  if (!stall_ && reached_ && !file_ranges_.empty() && start - *reached_ > options_.gap_seconds) {
    stall_ = Stall{*reached_, start, file_ranges_, {}};
  }
  if (g) {
    if (stall_) {
      if (start <= stall_->from) {
        resolve(std::nullopt);  // this range was open all along
      } else {
        stall_->to = std::min(stall_->to, start);
        stall_->waiting.erase(g->k);
        if (stall_->to - stall_->from <= options_.gap_seconds) {
          resolve(std::nullopt);
        } else if (stall_->waiting.empty()) {
          resolve(stall_->to);
        }
      }
    }
    file_ranges_.insert(g->k);
  }
  reached_ = reached_ ? std::max(*reached_, t) : t;
}

/// Ends the stretch waiting for its ranges: a gap up to `to`, or none.
/// The spans held back meanwhile go in, cut at the gap.
void TrendBuilder::resolve(std::optional<double> to) {
  Stall st = std::move(*stall_);
  stall_.reset();
  const double from = st.from;
  if (to && grid_ && *to > grid_->origin) gaps_.push_back({std::max(from, grid_->origin), *to});
  for (auto& [k, held] : st.held) {
    auto& [kind, s] = held;
    if (!to || !(s.t0 < *to && s.t1 > from)) {
      put(k, kind, s);
      continue;
    }
    uint32_t records = s.records;
    if (s.t0 < from) {
      put(k, kind, Span{s.t0, from, s.min, s.max, s.mean, s.rec_t, records});
      records = 0;
    }
    if (kind == SignalSeries::Kind::Value) put(k, kind, Span{*to, s.t1, s.min, s.max, s.mean, s.rec_t, records});
  }
  if (!to || !grid_) return;
  // Values that still hold go on after the gap; a range carried in ends before it.
  for (auto it = holds_.begin(); it != holds_.end();) {
    Hold& h = it->second;
    if (h.t0 >= *to) {
      ++it;
      continue;
    }
    if (h.t0 < from) {
      put(it->first, h.kind, Span{h.t0, from, h.min, h.max, h.mean, h.rec_t, h.records});
      h.records = 0;
    }
    if (h.kind == SignalSeries::Kind::Value) {
      h.t0 = *to;
      ++it;
    } else {
      it = holds_.erase(it);
    }
  }
}

TrendBuilder::Watch TrendBuilder::watch_state() const {
  Watch w;
  w.reached = reached_;
  w.ranges = file_ranges_;
  if (stall_) {
    w.stalled = true;
    w.from = stall_->from;
    w.to = stall_->to;
    w.waiting = stall_->waiting;
  }
  return w;
}

void TrendBuilder::resume_watch(const Watch& w) {
  reached_ = w.reached;
  file_ranges_ = w.ranges;
  stall_.reset();
  if (w.stalled) stall_ = Stall{w.from, w.to, w.waiting, {}};
}

void TrendBuilder::early(const Record& r) {
  watch(r);
  carry(r);
}

void TrendBuilder::carry(const Record& r) {
  if (const auto* v = std::get_if<ValueRecord>(&r)) {
    const double x = as_double(v->v);
    holds_[v->k] = Hold{x, x, x, *options_.since, v->t, 0, SignalSeries::Kind::Value};
  } else if (const auto* g = std::get_if<RangeRecord>(&r)) {
    holds_[g->k] =
        Hold{as_double(g->min), as_double(g->max), g->avg, *options_.since, g->t, 0, SignalSeries::Kind::Range};
  } else if (std::holds_alternative<HeaderRecord>(r) || std::holds_alternative<FooterRecord>(r)) {
    holds_.clear();  // a value of an earlier file does not hold into the next one
  }
}

void TrendBuilder::add(const Record& r) {
  const double t = get_t(r);
  if (!grid_) start_grid(t);
  if (!first_t_) first_t_ = std::max(t, grid_->origin);
  watch(r);
  if (std::holds_alternative<HeaderRecord>(r)) {
    // A file that ended without a footer ends at its last record.
    if (in_file_ && last_t_) {
      close_holds(*last_t_);
      file_end_ = *last_t_;
    }
    holds_.clear();  // values carried in from a file that ended before the window
    if (file_end_ && t - *file_end_ > options_.gap_seconds) gaps_.push_back({*file_end_, t});
    in_file_ = true;
    file_end_.reset();
  } else if (std::holds_alternative<FooterRecord>(r)) {
    close_holds(t);
    file_end_ = t;
    in_file_ = false;
  } else if (const auto* v = std::get_if<ValueRecord>(&r)) {
    ++records_;
    end_hold(v->k, t);
    const double x = as_double(v->v);
    holds_[v->k] = Hold{x, x, x, t, t, 1, SignalSeries::Kind::Value};
    in_file_ = true;
  } else if (const auto* g = std::get_if<RangeRecord>(&r)) {
    ++records_;
    const double t0 = g->t_prev && *g->t_prev <= t ? *g->t_prev : t;
    end_hold(g->k, t0);  // a range carried in holds until the next one starts
    put(g->k, SignalSeries::Kind::Range, Span{t0, t, as_double(g->min), as_double(g->max), g->avg, t, 1});
    in_file_ = true;
  }
  last_t_ = last_t_ ? std::max(*last_t_, t) : t;
}

size_t TrendBuilder::bytes() const {
  constexpr size_t kNode = 64;  // a map node beside its value
  size_t n = sizeof(*this) + holds_.size() * (sizeof(Hold) + kNode) + gaps_.capacity() * sizeof(Gap);
  for (const auto& [name, s] : series_) n += kNode + name.capacity() + s.bytes();
  if (stall_) n += stall_->held.capacity() * (sizeof(Span) + 64);
  return n;
}

TrendBuilder TrendBuilder::tail(double t) const {
  if (!options_.cell_width || !grid_ || !(t > grid_->origin)) return *this;
  TrendBuilder out(options_);
  const size_t first = grid_->index(t);
  out.grid_ = BucketGrid{grid_->start(first), grid_->width};
  const double from = out.grid_->origin;
  for (const auto& [name, s] : series_) out.series_.emplace(name, s.tail(*grid_, first));
  out.holds_ = holds_;
  for (auto& [name, h] : out.holds_) {
    if (h.rec_t < from) h.records = 0;
  }
  out.stall_ = stall_;
  if (out.stall_) {
    for (auto& [name, held] : out.stall_->held) {
      if (held.second.rec_t < from) held.second.records = 0;
    }
  }
  out.gaps_ = gaps_;
  out.first_t_ = first_t_;
  out.last_t_ = last_t_;
  out.reach_ = reach_;
  out.file_end_ = file_end_;
  out.in_file_ = in_file_;
  out.reached_ = reached_;
  out.file_ranges_ = file_ranges_;
  out.records_ = records_;
  return out;
}

Trend TrendBuilder::finish(std::optional<double> end) {
  if (!end) end = last_t_;
  if (stall_) resolve(std::nullopt);
  if (end && grid_) close_holds(*end);
  Trend trend;
  if (grid_) {
    refit();
    trend.grid = *grid_;
  }
  trend.points = limit();
  for (auto& [name, s] : series_) trend.signals.push_back(std::move(s));
  series_.clear();
  trend.gaps = std::move(gaps_);
  trend.first_t = first_t_;
  trend.last_t = end;
  trend.records = records_;
  return trend;
}

}  // namespace tidemark::trend
