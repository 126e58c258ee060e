#include "reader/many_record_reader.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <bit>
#include <utility>

#include "fileio/file_status.h"
#include "history/history_format.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "reader/time_forms.h"
#include "reader/xz_blocks.h"
#include "text/debug_text.h"

namespace tidemark::reader {
namespace {

bool exists(const std::string& path) { return file_status(path).has_value(); }

/// The finished file at `path` opened at xz block `block`, its blocks decoded
/// side by side up to `expected_end`; none when its blocks cannot be read
/// or it has no such block.
std::unique_ptr<RecordReader> open_blockwise(const std::string& path, size_t block, size_t expected_end,
                                             const char* log_target) {
  const XzBlocksResult blocks = read_xz_blocks(path);
  if (!blocks.blocks || block >= blocks.blocks->blocks.size()) return nullptr;
  auto opened =
      RecordReader::open_from_block(path, *blocks.blocks, block, RecordReader::Mode::kReadAhead, expected_end);
  if (opened.reader) {
    LOG_DEBUG(log_target, "{}: read from xz block {} of {}", debug_quote(path), block, blocks.blocks->blocks.size());
  }
  return std::move(opened.reader);
}

}  // namespace

ManyRecordReader::ManyRecordReader(std::vector<std::string> files, bool whole_window, const char* log_target)
    : files_(std::make_move_iterator(files.begin()), std::make_move_iterator(files.end())),
      whole_window_(whole_window),
      log_target_(log_target) {}

// A moved-from object has a null current_, so it reports nothing here.
ManyRecordReader::~ManyRecordReader() {
  if (current_) close_current();
}

std::optional<Record> ManyRecordReader::next() {
  for (;;) {
    if (!current_ && !open_next()) return std::nullopt;
    DecodeResult r = current_->next();
    if (r.record) {
      const double t = get_t(*r.record);
      // Must come before last_t_ is overwritten: note_file_start() needs the time at which the
      // previous file ended.
      if (current_records_ == 0 && !start_noted_) note_file_start(t);
      ++current_records_;
      last_t_ = t;
      // One record at or after start_since_ drops start_at_, so files opened later are read whole.
      // A NaN time does the same, as it is not less than anything.
      if (start_at_ && !(t < start_since_)) start_at_ = nullptr;
      last_was_footer_ = std::holds_alternative<FooterRecord>(*r.record);
      return std::move(r.record);
    }
    // After a footer the removal is not followed up: the work file counts as complete.
    if (current_plain_ && is_msgpack_work_file(current_path_) && !last_was_footer_ && current_->removed()) {
      // The recorder finished the work file while it was read: what it wrote
      // after the end seen here is in the finished file.
      close_current();
      // A copy, because start() overwrites current_path_ and resume_in_finished() takes its
      // argument by reference.
      const std::string work = current_path_;
      // The result can be ignored: on success current_ is the finished file, on failure it is null
      // and the loop opens the next path.
      resume_in_finished(work, current_records_);
      continue;
    }
    // A work file being written ends inside the record the recorder is writing.
    if (!r.at_end() && cut_while_written(current_path_, r.error)) {
      LOG_DEBUG(log_target_, "{} is being written: {} records read up to its last complete block",
                debug_quote(current_path_), current_records_);
    } else if (!r.at_end() && !current_plain_) {
      LOG_WARN(log_target_, "could not read all of {}: {} records read, then: {}", debug_quote(current_path_),
               current_records_, r.error);
    }
    close_current();
  }
}

// Needs an open current_. Leaves current_path_ and current_records_ standing, since next() still
// uses them to resume.
void ManyRecordReader::close_current() {
  if (const uint64_t n = current_->skipped(); n > 0) {
    LOG_WARN(log_target_,
             "{}: passed over {} {} that {} no record of any kind (a key that is not "
             "UTF-8, a field of the wrong type); the records around {} were read",
             debug_quote(current_path_), n, n == 1 ? "value" : "values", n == 1 ? "is" : "are", n == 1 ? "it" : "them");
  }
  current_.reset();
}

// After a file that ran from 100 to 200, a start at 150 warns; a start at 200 or at 50 does not.
void ManyRecordReader::note_file_start(double t) {
  if (previous_path_.empty() || previous_path_ == current_path_) {
    previous_path_ = current_path_;
    file_first_t_ = t;
    return;
  }
  // The previous file started at file_first_t_ and ended at last_t_.
  if (file_first_t_ <= t && t < last_t_) {
    LOG_WARN(log_target_,
             "{} starts at {}, before the end of {} ({}): the two files overlap in "
             "time (was the clock set back?); the records of each are given once, the earlier-"
             "starting file's first",
             debug_quote(current_path_), iso_time(t, false), debug_quote(previous_path_), iso_time(last_t_, false));
  }
  previous_path_ = current_path_;
  file_first_t_ = t;
}

bool ManyRecordReader::open_next() {
  while (!files_.empty()) {
    const Encoding encoding = encoding_of(files_.front(), whole_window_);
    if (encoding == Encoding::kXz && start_at_) {
      if (const std::optional<FileStart> from = start_at_(files_.front())) {
        if (auto reader = open_blockwise(files_.front(), from->block, from->expected_end, log_target_)) {
          std::string path = std::move(files_.front());
          files_.pop_front();
          start(std::move(reader), std::move(path), encoding, 0);
          note_file_start(from->first_t);
          start_noted_ = true;
          return true;
        }
      }
    }
    if (encoding == Encoding::kXz && blockwise_) {
      if (const std::optional<size_t> end = blockwise_(files_.front())) {
        if (auto reader = open_blockwise(files_.front(), 0, *end, log_target_)) {
          std::string path = std::move(files_.front());
          files_.pop_front();
          start(std::move(reader), std::move(path), encoding, 0);
          return true;
        }
      }
    }
    auto opened = RecordReader::open(files_.front(), encoding);
    if (!opened.reader && encoding == Encoding::kPlain && !exists(files_.front())) {
      // Finished by the recorder while this run read older files.
      const std::string work = std::move(files_.front());
      files_.pop_front();
      if (resume_in_finished(work, 0)) return true;
      continue;
    }
    if (!opened.reader && on_cannot_open_) {
      on_cannot_open_(files_.front(), opened.error);
      files_.pop_front();
      left_out_ = true;
      continue;
    }
    if (!opened.reader) TM_PANIC("failed to open {}: {}", debug_quote(files_.front()), opened.error);
    std::string path = std::move(files_.front());
    files_.pop_front();
    start(std::move(opened.reader), std::move(path), encoding, 0);
    return true;
  }
  return false;
}

void ManyRecordReader::start(std::unique_ptr<RecordReader> reader, std::string path, Encoding encoding,
                             uint64_t records) {
  current_ = std::move(reader);
  current_path_ = std::move(path);
  current_plain_ = encoding == Encoding::kPlain;
  // Nonzero after a resume, so the count goes on and next() does not note a second start.
  current_records_ = records;
  start_noted_ = false;
  // Without this reset, the footer of the file before would keep next() from following a work file
  // removed before its first record was read.
  if (records == 0) last_was_footer_ = false;
}

// `work` must end in kWorkSuffix, which is cut off unchecked. For "a.msgpack_" the candidates are
// "a.msgpack.xz", then "a.msgpack".
bool ManyRecordReader::resume_in_finished(const std::string& work, uint64_t given) {
  const std::string base = work.substr(0, work.size() - kWorkSuffix.size());
  const struct {
    std::string path;
    Encoding encoding;
  } finished[] = {{finished_file_name(base), Encoding::kXz}, {base, Encoding::kPlain}};
  // Stands unless a candidate opens but fails the check; the last such failure then replaces it in
  // the Warn.
  std::string why = "no finished file " + debug_quote(finished[0].path);
  for (const auto& f : finished) {
    auto opened = RecordReader::open(f.path, f.encoding);
    if (!opened.reader) continue;
    if (Failure skipped = try_skip_given(*opened.reader, given)) {
      why = std::move(*skipped);
      continue;
    }
    LOG_DEBUG(log_target_,
              "{} was finished by the recorder while this run read {}: going on in {} "
              "after record {}",
              debug_quote(work), given > 0 ? "it" : "older files", debug_quote(f.path), given);
    start(std::move(opened.reader), f.path, f.encoding, given);
    return true;
  }
  if (given == 0) {
    LOG_WARN(log_target_,
             "{} was finished by the recorder while this run read older files, and "
             "its finished file cannot be read: {}; its records are left out",
             debug_quote(work), why);
  } else {
    LOG_WARN(log_target_,
             "{} was finished by the recorder while this run read it, and its records "
             "after the first {} cannot be found: {}; they are left out",
             debug_quote(work), given, why);
  }
  left_out_ = true;
  return false;
}

// On success `reader` stands just past record `given`, ready to be handed to start().
Failure ManyRecordReader::try_skip_given(RecordReader& reader, uint64_t given) const {
  double t = 0;
  for (uint64_t i = 0; i < given; ++i) {
    DecodeResult r = reader.next();
    if (!r.record) return fmt::format("the finished file holds only {} records: {}", i, r.error);
    t = get_t(*r.record);
  }
  // Only the last skipped record is compared, and by its time alone: with `given` 12, the 12th
  // must carry last_t_. Comparing bits lets a NaN time equal itself. With `given` 0, last_t_
  // belongs to another file or to none, so nothing is compared.
  if (given > 0 && std::bit_cast<uint64_t>(t) != std::bit_cast<uint64_t>(last_t_)) {
    return fmt::format("record {} of the finished file is not the one read from the work file", given);
  }
  return std::nullopt;
}

}  // namespace tidemark::reader
