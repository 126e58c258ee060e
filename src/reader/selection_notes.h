#pragma once
// What the file selection saw, kept so that a run that prints little or
// nothing can say why: the first-record time of every candidate it
// probed, and the candidates that gave none. find_interesting_files fills
// it when the caller passes one (Selection::notes); the reader program
// then calls the warnings below once the selection is made.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tidemark::reader {

struct SelectionNotes {
  struct Start {
    std::string path;
    double t;  // its first record's time
  };
  std::vector<Start> probed;                 // in start order (in the order given for named files)
  std::vector<std::string> no_first_record;  // candidates that gave no time

  /// Notes the first-record time `t` of `path`, or that it has none.
  void note(const std::string& path, std::optional<double> t);

  /// The file that started before `since` and may reach into the window:
  /// the last probed one before it, unless a later one starts exactly at
  /// `since` (then the earlier one ended before the window).
  std::optional<Start> left_out(double since) const;

  /// The earliest and latest first-record time probed.
  std::optional<std::pair<double, double>> span() const;
};

/// Warns about the file left out of the window (see left_out): its path,
/// its first record's time and "add --whole-window to read it".
void warn_left_out(const SelectionNotes& notes, std::optional<double> since, bool local, const char* target);

/// Warns that no history file was selected for the window, with the span
/// that the probed files start in, and about JSON history files among the
/// candidates, which no reader reads.
void warn_nothing_selected(const SelectionNotes& notes, std::optional<double> since, std::optional<double> until,
                           bool local, const char* target);

/// True for a name of a JSON history file ("….jsons", "….jsons.xz", …).
bool is_json_history_name(const std::string& path);

}  // namespace tidemark::reader
