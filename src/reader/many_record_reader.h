#pragma once
// The records of several history files as one stream, file after file. At
// most one file is open at a time; a value that fits no record kind is
// passed over (one Warn per file counts them); a file ends at its first
// record that cannot be read: silently at its normal end, with a Warn (the file, the
// records read from it, the decoder's error) after damage or truncation;
// at Debug when the file is the compressed stream of a file being written
// ("….xz_"), which always ends cut (cut_while_written). A file that starts
// after the start but before the last record of the file read before it
// (the two overlap in time: a clock set back) is said at Warn.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fileio/failure.h"
#include "reader/record_reader.h"
#include "record/record.h"

namespace tidemark::reader {

class ManyRecordReader {
 public:
  /// With `whole_window`, a recorder's work file ("….msgpack_") is read as
  /// plain MessagePack up to its last complete record (encoding_of). When
  /// the recorder finishes such a file during the run, its records come
  /// from the finished file that replaced it ("….msgpack.xz", or "….msgpack"
  /// when that rename failed): a work file gone when the stream reaches it
  /// is read from its finished file instead, and one removed while it was
  /// read goes on in its finished file from the record after the last one
  /// given, so no record is given twice or left out. Where the finished file
  /// is missing or does not begin with the records given, a Warn says so
  /// and left_out() turns true. Log lines go to `log_target`.
  ManyRecordReader(std::vector<std::string> files, bool whole_window, const char* log_target);
  /// Says what the file being read passed over so far, if anything.
  ~ManyRecordReader();
  ManyRecordReader(ManyRecordReader&&) = default;
  ManyRecordReader& operator=(ManyRecordReader&&) = default;

  /// The next record, or nothing when every file is used up. A file that
  /// cannot be opened when the stream reaches it is fatal, unless
  /// on_cannot_open was given.
  std::optional<Record> next();

  /// From now on, a file that cannot be opened (one removed since it was
  /// chosen, say) is passed over: `f` gets its path and the reason, and
  /// left_out() turns true. A server must not end for it.
  void on_cannot_open(std::function<void(const std::string& path, const std::string& error)> f) {
    on_cannot_open_ = std::move(f);
  }

  /// Where a finished file's read may start instead of at its first
  /// record: the xz block to open it at (one that starts at a record
  /// boundary, every record before which the caller knows it does not
  /// want; 0 reads the whole file block-wise), and the time of the file's
  /// first record; nothing to read it whole as one stream. `expected_end`:
  /// the block after the last one the caller expects to need; the blocks
  /// from there on are still read when asked for, but not decoded ahead.
  struct FileStart {
    size_t block = 0;
    double first_t = 0;
    size_t expected_end = SIZE_MAX;
  };
  using StartAt = std::function<std::optional<FileStart>(const std::string& path)>;
  /// While every record given so far lies before `since`, files are
  /// opened where `f` says, for a caller that wants no record before the
  /// first one at or after `since` (the window rule): the blocks `f` skips
  /// hold only records before `since`. Once a record at or after `since` was
  /// given, every file is read whole (a clock set back makes earlier times
  /// count then).
  void start_at(double since, StartAt f) {
    start_since_ = since;
    start_at_ = std::move(f);
  }

  using ExpectedEnd = std::function<std::optional<size_t>(const std::string& path)>;
  /// A finished file that start_at() does not open elsewhere, and for
  /// which `f` gives the block after the last one the caller expects to
  /// need, is read whole block-wise: its blocks decoded side by side up to
  /// that one (those after it only when asked for). The records are those
  /// of a read as one stream.
  void read_blockwise(ExpectedEnd f) { blockwise_ = std::move(f); }

  /// Files not opened yet.
  size_t files_left() const { return files_.size(); }

  /// True once records of a work file that the recorder finished during
  /// the run could not be found in its finished file and were left out.
  bool left_out() const { return left_out_; }

 private:
  /// Opens the next file of files_ as current_; false when none is left.
  bool open_next();
  /// Ends the current file, saying how many values it passed over.
  void close_current();
  /// Called with the first record's time of each file read: warns when
  /// the file starts inside the one read before it.
  void note_file_start(double t);
  void start(std::unique_ptr<RecordReader> reader, std::string path, Encoding encoding, uint64_t records);
  /// Goes on in the finished file of the work file `work` after the `given`
  /// records read from the work file; false (with a Warn) when it cannot.
  bool resume_in_finished(const std::string& work, uint64_t given);
  /// Reads the `given` records of `reader` that the work file gave already;
  /// why it cannot when they are not all there.
  Failure try_skip_given(RecordReader& reader, uint64_t given) const;

  std::deque<std::string> files_;
  std::unique_ptr<RecordReader> current_;
  bool whole_window_ = false;
  const char* log_target_;
  std::string current_path_;
  bool current_plain_ = false;
  uint64_t current_records_ = 0;  // read from current_path_ so far
  double last_t_ = 0;             // the time of the last record given
  std::string previous_path_;     // the file whose first record was given last
  double file_first_t_ = 0;       // that first record's time
  bool last_was_footer_ = false;
  bool left_out_ = false;
  std::function<void(const std::string&, const std::string&)> on_cannot_open_;
  StartAt start_at_;  // none once a record at or after start_since_ was given
  ExpectedEnd blockwise_;
  double start_since_ = 0;
  bool start_noted_ = false;  // the current file's start was noted without reading its first record
};

}  // namespace tidemark::reader
