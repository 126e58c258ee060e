#pragma once
// The pieces a trend is made of. A Span is what one record says about its
// signal over time: a range record covers [t_prev, t] with its min, max and
// mean; a value record's value holds from its time until the signal's next
// record or the end of its file. A Bucket sums up every span that touches
// one cell of a BucketGrid: the least and greatest value of any of them,
// the time-weighted mean of what it covers (what a range signal shows), and
// the value of the span that starts latest, which is what a value signal
// holds at the cell's end (or last held, when it ends inside the cell).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace tidemark::trend {

struct Span {
  double t0 = 0;  // start; t0 == t1 for a sample that covers no time
  double t1 = 0;  // end
  double min = 0;
  double max = 0;
  double mean = 0;
  double rec_t = 0;      // time of the record the span came from
  uint32_t records = 0;  // records it stands for (0 for a value carried into the window)
};

/// Equal cells of `width` seconds from `origin`. A time before the origin
/// falls into cell 0.
struct BucketGrid {
  double origin = 0;
  double width = 1;

  size_t index(double t) const {
    const double i = std::floor((t - origin) / width);
    return i > 0 ? static_cast<size_t>(i) : 0;
  }
  double start(size_t i) const { return origin + static_cast<double>(i) * width; }

  /// The last cell a span from t0 to t1 touches: one that would only meet
  /// it at its start is not touched.
  size_t last_index(double t0, double t1) const {
    const size_t first = index(t0);
    size_t last = index(t1);
    if (t1 > t0 && last > first && !(t1 > start(last))) --last;
    return last;
  }
};

struct Bucket {
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  double wsum = 0;  // sum of mean x covered seconds
  double dur = 0;   // covered seconds
  double psum = 0;  // sum of the means of samples that cover no time
  uint32_t pcount = 0;
  uint32_t records = 0;
  bool covered = false;
  double end_value = 0;                                         // mean of the span that starts latest
  double end_start = -std::numeric_limits<double>::infinity();  // its start

  /// Adds a span that overlaps this cell by `seconds` (0 for a sample that
  /// covers no time).
  void cover(const Span& s, double seconds) {
    covered = true;
    if (s.t0 >= end_start) {  // a later record at the same time wins
      end_start = s.t0;
      end_value = s.mean;
    }
    min = std::fmin(min, s.min);
    max = std::fmax(max, s.max);
    if (seconds > 0) {
      wsum += s.mean * seconds;
      dur += seconds;
    } else {
      psum += s.mean;
      ++pcount;
    }
  }

  /// The time-weighted mean; the plain mean of the samples when the cell
  /// holds only samples that cover no time.
  double mean() const { return dur > 0 ? wsum / dur : psum / pcount; }

  /// This cell and the next one of a grid twice as fine, as one.
  void merge(const Bucket& o) {
    if (o.covered && o.end_start >= end_start) {
      end_start = o.end_start;
      end_value = o.end_value;
    }
    covered = covered || o.covered;
    min = std::fmin(min, o.min);
    max = std::fmax(max, o.max);
    wsum += o.wsum;
    dur += o.dur;
    psum += o.psum;
    pcount += o.pcount;
    records += o.records;
  }
};

}  // namespace tidemark::trend
