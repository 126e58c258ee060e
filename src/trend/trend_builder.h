#pragma once
// Reduces a windowed record stream to a trend in one pass. Records are
// handed over in stream order; each becomes a Span of its signal (see
// bucket.h), and a signal with more records than fit keeps buckets of one
// grid shared by all signals instead of its spans. The grid starts at
// `since` (else at the first record) and doubles its width whenever the
// stream outgrows it, so memory stays bounded by signals x points whatever
// the number of records. The points per signal are lowered when many
// signals are shown, so that the whole trend stays under `page_budget`
// spans and buckets.
//
// Files: a value holds until the signal's next record or its file's end (the
// footer, else the file's last record). Time between a file's end and the
// next file's header, when the recorder was not running, is a gap: no span
// covers it.
//
// Stalls: inside a file, a range signal's ranges follow each other without
// a hole, except where the recorder stalled and ended them at the last
// sample before. So a stretch longer than `gap_seconds` with no record at
// all, after which every range signal of the file starts its next range
// (none reaches back into it), is a gap too: no value holds across it, and
// a value not recorded again goes on after it. A file without range
// signals shows no such gap: there, no record only means nothing changed.
// While the ranges are still to show it (at most the recorder's longest
// range, some seconds), the spans that might cross it wait, within the
// page budget.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "record/record.h"
#include "trend/bucket.h"
#include "trend/signal_series.h"

namespace tidemark::trend {

struct TrendOptions {
  std::optional<double> since;
  std::optional<double> until;
  size_t points = 2000;         // buckets per signal, at most
  size_t page_budget = 250000;  // spans and buckets over all signals, at most (about 15 MB of page)
  size_t min_points = 64;       // per signal, however many signals there are
  double gap_seconds = 1.0;     // a pause between files or a stall longer than this is a gap
  // When set, the grid's cells are this wide from the multiple of it at or
  // before `since` (else the first record) and never grow: one file's
  // finest summary level is built so.
  std::optional<double> cell_width;
  // With cell_width: the grid starts here rather than at a multiple of the
  // width (intervals aligned on a local clock).
  std::optional<double> cell_origin;
};

struct Gap {
  double from;
  double to;
};

struct Trend {
  BucketGrid grid;
  size_t points = 0;                  // the limit per signal in force at the end
  std::vector<SignalSeries> signals;  // by name
  std::vector<Gap> gaps;
  std::optional<double> first_t;  // first and last time the trend covers
  std::optional<double> last_t;
  uint64_t records = 0;  // records of the shown signals in the window
};

class TrendBuilder {
 public:
  explicit TrendBuilder(TrendOptions options);

  /// A record dropped by the window for lying before `since`: it tells
  /// which value a signal holds when the window opens. The last one of
  /// each signal is carried into the window (with no records of its own)
  /// until the signal's first record there, or the file's end; a range
  /// only when the signal's next range starts after `since`.
  void early(const Record& r);

  /// A record known to be its signal's last before the window, handed over
  /// without the records between it and the window (a cache of recent
  /// records keeps only these): sets the value it holds as early() does,
  /// without looking for stalls.
  void carry(const Record& r);

  /// The next record of the window. Headers and footers mark files; value
  /// and range records are the signals' data.
  void add(const Record& r);

  /// Where the watch for stalls stands in the current file: the latest
  /// time a record reached, the range signals seen, a stretch with no
  /// record that waits for them. The same records give the same watch
  /// whether they came through add() or early() (and whatever the window).
  struct Watch {
    std::optional<double> reached;
    std::set<std::string> ranges;
    bool stalled = false;
    double from = 0, to = 0;
    std::set<std::string> waiting;
  };
  Watch watch_state() const;

  /// Before the window's first record: takes up the watch where `w` says,
  /// as if the records that made it had gone through early() (after their
  /// file's header, and with carry() of each signal's last one).
  void resume_watch(const Watch& w);

  /// For a builder with a fixed cell width: a copy that keeps only the
  /// cells from the one holding `t` on, its grid starting there. Finished,
  /// it gives those cells as this builder would, at the cost of copying
  /// only them (a view of the last minutes of a long file). A record that
  /// lies before the copy's grid is not counted.
  TrendBuilder tail(double t) const;

  /// About the bytes it holds: its signals' spans and buckets.
  size_t bytes() const;

  /// Ends every open value at `end` (the window's end when the stream was
  /// stopped there; else the last record's time) and hands over the trend.
  Trend finish(std::optional<double> end);

 private:
  // A value that holds from t0 until further notice.
  struct Hold {
    double min, max, mean;
    double t0;
    double rec_t;      // time of its record
    uint32_t records;  // 0: carried in from before the window
    SignalSeries::Kind kind;
  };

  size_t limit() const;
  void start_grid(double t);
  void put(const std::string& k, SignalSeries::Kind kind, Span s);
  void close_holds(double t);
  void end_hold(const std::string& k, double t);
  size_t last_cell(const Span& s) const;
  void note_reach(const Span& s);
  void grow_grid();
  void refit();
  void watch(const Record& r);
  void resolve(std::optional<double> to);
  void new_file();

  TrendOptions options_;
  std::optional<BucketGrid> grid_;
  std::map<std::string, SignalSeries> series_;
  std::map<std::string, Hold> holds_;
  std::vector<Gap> gaps_;
  std::optional<double> first_t_;
  std::optional<double> last_t_;    // latest record time seen in the window
  std::optional<Span> reach_;       // the span that reaches latest
  std::optional<double> file_end_;  // where the previous file ended, once it has
  bool in_file_ = false;
  // Stalls in the current file: the latest time a record reached, the range
  // signals seen, and a stretch with no record that waits for them.
  struct Stall {
    double from, to;
    std::set<std::string> waiting;  // range signals yet to start their next range
    std::vector<std::pair<std::string, std::pair<SignalSeries::Kind, Span>>> held;  // puts meanwhile
  };
  std::optional<double> reached_;
  std::set<std::string> file_ranges_;
  std::optional<Stall> stall_;
  uint64_t records_ = 0;
};

}  // namespace tidemark::trend
