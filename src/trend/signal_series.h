#pragma once
// The picture of one signal: its spans as they are while there are few of
// them, its buckets on a shared grid once there are more than a limit. The
// change is one way, and buckets only ever merge pairwise when the grid's
// width doubles, so a bucket always holds exactly what it would hold had the
// grid been that coarse from the start. Memory: at most `limit` spans or
// the grid's bucket count, never the number of records.

#include <optional>
#include <string>
#include <vector>

#include "trend/bucket.h"

namespace tidemark::trend {

class SignalSeries {
 public:
  enum class Kind { Range, Value };

  SignalSeries(std::string name, Kind kind) : name_(std::move(name)), kind_(kind) {}

  /// Adds a span; turns into buckets when the spans would exceed `limit`.
  void add(const Span& s, const BucketGrid& grid, size_t limit);

  /// Turns into buckets now if it holds more than `limit` spans.
  void fit(const BucketGrid& grid, size_t limit);

  /// Takes cells already summed up elsewhere (index = grid cell) in place of
  /// spans: the series is reduced and stands for `records` records.
  void set_buckets(std::vector<Bucket> buckets, uint64_t records) {
    buckets_ = std::move(buckets);
    std::vector<Span>().swap(spans_);
    reduced_ = true;
    records_ = records;
  }

  /// Follows a grid whose width has just doubled (origin unchanged).
  void coarsen();

  /// A copy of what lies from cell `first` of `grid` on, on a grid that
  /// starts there: the cells themselves, or the spans that reach into them
  /// (cut at its start).
  SignalSeries tail(const BucketGrid& grid, size_t first) const;

  const std::string& name() const { return name_; }
  Kind kind() const { return kind_; }
  void set_kind(Kind kind) { kind_ = kind; }
  bool reduced() const { return reduced_; }
  /// Set when the signal's value at the window's start comes from a record
  /// before the window: that record's time.
  const std::optional<double>& carried_from() const { return carried_from_; }
  void set_carried_from(double t) { carried_from_ = t; }
  uint64_t records() const { return records_; }
  const std::vector<Span>& spans() const { return spans_; }
  const std::vector<Bucket>& buckets() const { return buckets_; }
  /// The bytes it holds, vectors counted by their capacity.
  size_t bytes() const {
    return sizeof(*this) + name_.capacity() + spans_.capacity() * sizeof(Span) + buckets_.capacity() * sizeof(Bucket);
  }

 private:
  void to_buckets(const BucketGrid& grid);
  void add_to_buckets(const Span& s, const BucketGrid& grid);

  std::string name_;
  Kind kind_;
  bool reduced_ = false;
  std::optional<double> carried_from_;
  uint64_t records_ = 0;
  std::vector<Span> spans_;      // while not reduced
  std::vector<Bucket> buckets_;  // once reduced; index = grid cell
};

}  // namespace tidemark::trend
