/*
 * Computes expected trend data by plain repeated scans. reference_spans turns each file's records
 * into time spans per signal, clipped to the window; cut_at_gaps can then remove stretches from
 * them; reference_buckets gathers one signal's spans into cells of equal width. Files are treated
 * separately, so a value lasts no longer than its own file's last record.
 */
#include "support/trend_reference.h"

#include <algorithm>
#include <cmath>

namespace tidemark::testing {
namespace {

double num(const RecordNum& n) { return n.is_int() ? n.as_int() : n.as_float(); }

// With origin 100 and width 10, time 120 falls in cell 2; times before the origin go to cell 0.
size_t cell_of(double t, double origin, double width) {
  const double i = std::floor((t - origin) / width);
  return i > 0 ? static_cast<size_t>(i) : 0;
}

}  // namespace

std::map<std::string, std::vector<RefSpan>> reference_spans(const std::vector<std::vector<Record>>& files,
                                                            std::optional<double> since, std::optional<double> until) {
  std::map<std::string, std::vector<RefSpan>> out;
  const double lo = since.value_or(-INFINITY);
  const double hi = until.value_or(INFINITY);
  for (const auto& file : files) {
    if (file.empty()) continue;
    const double end = get_t(file.back());
    for (size_t i = 0; i < file.size(); ++i) {
      if (const auto* v = std::get_if<ValueRecord>(&file[i])) {
        // A value holds until the next value record of the same key, or else until the file's end.
        double t1 = end;
        for (size_t j = i + 1; j < file.size(); ++j) {
          const auto* w = std::get_if<ValueRecord>(&file[j]);
          if (w && w->k == v->k) {
            t1 = w->t;
            break;
          }
        }
        // With `lo` = 10, a value at 8 followed by one at 15 gives 10 to 15; followed by one at 9,
        // it gives nothing. Spans of zero length are kept.
        const double a = std::max(v->t, lo), b = std::min(t1, hi);
        if (b >= a && v->t < hi) out[v->k].push_back({a, b, num(v->v), num(v->v), num(v->v)});
      } else if (const auto* g = std::get_if<RangeRecord>(&file[i])) {
        if (g->t < lo) {  // before the window: carried in until the next range starts
          double next = end;
          bool later = false;
          for (size_t j = i + 1; j < file.size() && !later; ++j) {
            const auto* h = std::get_if<RangeRecord>(&file[j]);
            if (h && h->k == g->k) {
              later = true;
              next = h->t_prev.value_or(h->t);
            }
          }
          // Only the last range before the window is carried in. With `lo` = 10, a range at 8
          // whose successor starts at 12 gives 10 to 12; a successor starting at 9 rules it out.
          const bool last_before = !later || next >= lo;
          const double b = std::min(next, hi);
          if (last_before && b > lo) out[g->k].push_back({lo, b, num(g->min), num(g->max), g->avg});
          continue;
        }
        // A range ending at or after the window's end is left out whole, not clipped.
        if (g->t >= hi) continue;
        const double a = std::max(g->t_prev.value_or(g->t), lo);
        out[g->k].push_back({a, g->t, num(g->min), num(g->max), g->avg});
      }
    }
  }
  return out;
}

void cut_at_gaps(std::map<std::string, std::vector<RefSpan>>& spans,
                 const std::vector<std::pair<double, double>>& gaps) {
  for (auto& [name, list] : spans) {
    for (const auto& [from, to] : gaps) {
      std::vector<RefSpan> cut;
      for (const RefSpan& p : list) {
        // Spans that merely touch a gap stay whole. A gap from 4 to 6 cuts 0-10 into 0-4 and 6-10,
        // both with the original min, max and mean; a span ending exactly at 6 leaves a point
        // there.
        if (!(p.t0 < to && p.t1 > from)) {
          cut.push_back(p);
          continue;
        }
        if (p.t0 < from) cut.push_back({p.t0, from, p.min, p.max, p.mean});
        if (p.t1 >= to) cut.push_back({to, p.t1, p.min, p.max, p.mean});
      }
      list = std::move(cut);
    }
  }
}

std::map<size_t, RefBucket> reference_buckets(const std::vector<RefSpan>& spans, double origin, double width) {
  std::map<size_t, RefBucket> cells;
  double latest = -INFINITY;
  for (const auto& p : spans) latest = std::max(latest, p.t1);
  // Runs until a cell ends after the latest span, so a point exactly on a boundary still gets its
  // cell. `width` must be positive for this to end.
  for (size_t i = 0;; ++i) {
    const double s = origin + static_cast<double>(i) * width;
    const double e = origin + static_cast<double>(i + 1) * width;
    double mn = INFINITY, mx = -INFINITY, wsum = 0, dur = 0, psum = 0, end = 0, end_start = -INFINITY;
    int pcount = 0;
    bool covered = false;
    for (const auto& p : spans) {
      const bool starts_here = cell_of(p.t0, origin, width) == i;
      const double ov = std::min(p.t1, e) - std::max(p.t0, s);
      // A span counts in the cell where it starts, even as a point, and in others only where it
      // overlaps for some time.
      if (!starts_here && !(p.t1 > p.t0 && ov > 0)) continue;
      covered = true;
      // The end value comes from the span that starts last; on a tie, the later one in the list.
      if (p.t0 >= end_start) {
        end_start = p.t0;
        end = p.mean;
      }
      mn = std::min(mn, p.min);
      mx = std::max(mx, p.max);
      if (p.t1 > p.t0) {
        wsum += p.mean * std::max(ov, 0.0);
        dur += std::max(ov, 0.0);
      } else {
        psum += p.mean;
        ++pcount;
      }
    }
    // The mean is weighted by time: 2 for 6 s and 5 for 4 s give 32 / 10 = 3.2. Points count only
    // when no span lasts any time in the cell.
    if (covered) cells[i] = {mn, mx, dur > 0 ? wsum / dur : psum / pcount, end};
    if (!(latest >= e)) break;
  }
  return cells;
}

}  // namespace tidemark::testing
