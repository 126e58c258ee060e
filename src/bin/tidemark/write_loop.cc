#include "write_loop.h"

#include <sys/stat.h>

#include <utility>

#include "background_close.h"
#include "file_names.h"
#include "fileio/durable.h"
#include "fileio/file_status.h"
#include "generate_records.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "record/codec.h"
#include "settings/settings.h"
#include "signal_info.h"
#include "signals_files.h"

namespace tidemark {
namespace {

constexpr const char* kTarget = "tidemark";
constexpr std::chrono::milliseconds kPeriod{10};
// A pass that comes more than this much later than due means the loop was
// stalled: the process stopped, the thread blocked on the disk, the machine
// suspended (or the clock set forward). The wall clock measures it, the
// clock of the record times, so that no range spans the gap.
constexpr double kStallSeconds = 1.0;

void create_history_dir(const std::string& dir) {
  if (const auto st = file_status(dir); st && S_ISDIR(st->st_mode)) return;
  LOG_DEBUG(kTarget, "creating {}", dir);
  if (Failure failed = try_create_dirs(dir)) TM_PANIC("{}", *failed);
}

class WriteLoop {
 public:
  WriteLoop(std::vector<SignalInfo> signals, const std::optional<std::string>& filename, OutputFormat format,
            const std::atomic<bool>& ctrl_c, const ControlReceiver& control, const LoopSettings& settings)
      : signals_(std::move(signals)),
        filename_(filename),
        json_(format == OutputFormat::Json),
        ext_(extension_for(format)),
        ctrl_c_(ctrl_c),
        control_(control),
        settings_(settings),
        clock_(*settings.clock),
        names_(settings.history_dir, ext_) {
    for (const auto& s : signals_) {
      keys_.push_back(s.k);
      if (s.do_aggregation) aggregated_keys_.push_back(s.k);
    }
  }

  void run() {
    while (iteration()) clock_.sleep(kPeriod);
  }

 private:
  // One pass: opens a file when none is open, samples every signal (a forced
  // snapshot when a file opens or closes), writes the records, then acts on
  // the control messages, a pending close or a due rotation, and Ctrl-C.
  // False when the loop is done.
  bool iteration() {
    background_close_.check();
    const double t = seconds_since_epoch(clock_.wall());
    const LoopClock::Instant now = clock_.monotonic();
    records_.clear();
    const std::optional<double> stalled_at = check_stall(t);
    const bool closing = close_pending_;
    bool forced = closing;
    if (!files_) {
      open_file(t, now);
      forced = true;
    }
    if (stalled_at) end_ranges_before_stall(signals_, *stalled_at, records_);
    generate_records(signals_, t, forced, records_);
    if (closing) records_.emplace_back(FooterRecord{"footer", t});
    write_records();
    if (settings_.observer) settings_.observer->pass_done(now, records_.size(), bytes_written_);
    drain_control();
    if (closing) {
      if (quit_requested_) {
        if (settings_.observer) settings_.observer->closing();
        close_files(std::move(*files_));
        files_.reset();
        background_close_.wait();
        return false;
      }
      background_close_.start(std::move(*files_));
      files_.reset();
      close_pending_ = false;
    } else if (!close_pending_ && !filename_) {
      // A close set pending by "quit" above is done by the next pass, which
      // writes the closing snapshot and the footer first.
      check_rotation(now);
    }
    if (ctrl_c_.load()) {
      quit_requested_ = true;
      close_pending_ = true;
      LOG_INFO(kTarget, "ctrl-c detected");
    } else if (settings_.region_changed && settings_.region_changed->load()) {
      quit_requested_ = true;
      close_pending_ = true;
      LOG_INFO(kTarget, "region change detected");
    }
    return true;
  }

  // The time of the previous pass when this one (at `t`) comes more than
  // kStallSeconds later than due, with a Warn saying how long nothing was
  // sampled.
  std::optional<double> check_stall(double t) {
    const std::optional<double> last = std::exchange(last_pass_t_, t);
    const double gap = last ? t - *last : 0.0;
    if (gap - std::chrono::duration<double>(kPeriod).count() <= kStallSeconds) return std::nullopt;
    LOG_WARN(kTarget,
             "nothing was sampled for {:.3f} s: the recorder was stalled (stopped, blocked "
             "on the disk or suspended) or the clock was set forward; open ranges end at the last "
             "sample before it",
             gap);
    return last;
  }

  void open_file(double t, LoopClock::Instant now) {
    const std::string base = filename_ ? *filename_ + "." + ext_ : names_.next(clock_.wall().tv_sec);
    // A history name is free in every stage; a fixed name may still have the
    // cut-short compressed copy of a crashed run.
    files_.emplace(open_and_init_files(base, filename_ ? OpenMode::kReplace : OpenMode::kNew));
    files_->start_periodic_sync(settings_.sync_period);
    records_.emplace_back(HeaderRecord{"header", t, keys_, aggregated_keys_});
    bytes_written_ = 0;
    opened_at_ = now;
    if (settings_.observer) settings_.observer->file_opened(base, now);
  }

  void write_records() {
    if (records_.empty()) return;
    for (const Record& r : records_) {
      LOG_TRACE(kTarget, "REC {}", debug_string(r));
      if (json_) {
        encode_json(r, buffer_);
        buffer_.push_back('\n');
      } else {
        encode_msgpack(r, buffer_);
      }
    }
    files_->write(buffer_);
    bytes_written_ += buffer_.size();
    buffer_.clear();
  }

  void drain_control() {
    while (auto message = control_.poll()) {
      if (message->first == "rotate") {
        rotate_requested_ = true;
      } else if (message->first == "quit") {
        quit_requested_ = true;
        close_pending_ = true;
      }
    }
  }

  void check_rotation(LoopClock::Instant now) {
    if (rotate_requested_) {
      close_pending_ = true;
      rotate_requested_ = false;
      LOG_INFO(kTarget, "forced rotation, will close");
    } else if (bytes_written_ >= settings_.max_bytes) {
      close_pending_ = true;
      LOG_INFO(kTarget, "signals file bigger than {} bytes, will close", settings_.max_bytes);
    } else if (now > opened_at_ && now - opened_at_ > settings_.max_age) {
      close_pending_ = true;
      LOG_INFO(kTarget, "signals file older than {} seconds, will close", settings_.max_age.count());
    }
  }

  std::vector<SignalInfo> signals_;
  const std::optional<std::string>& filename_;
  const bool json_;
  const std::string ext_;
  const std::atomic<bool>& ctrl_c_;
  const ControlReceiver& control_;
  const LoopSettings& settings_;
  LoopClock& clock_;
  HistoryNames names_;
  std::vector<std::string> keys_;
  std::vector<std::string> aggregated_keys_;

  std::optional<SignalsFiles> files_;
  BackgroundClose background_close_;
  LoopClock::Instant opened_at_{};
  uint64_t bytes_written_ = 0;
  bool close_pending_ = false;
  bool rotate_requested_ = false;
  bool quit_requested_ = false;
  std::vector<Record> records_;
  std::string buffer_;
  std::optional<double> last_pass_t_;  // wall time of the previous pass
};

}  // namespace

void write_loop(std::vector<qellibsh::LibShItem> items, const std::optional<std::string>& filename, OutputFormat format,
                bool disable_aggregation, const std::atomic<bool>& ctrl_c, const ControlReceiver& control,
                const LoopSettings& settings) {
  std::vector<SignalInfo> signals = select_signals(std::move(items), disable_aggregation);
  LOG_TRACE(kTarget, "siginfos:");
  for (const auto& s : signals) {
    LOG_TRACE(kTarget, "k: {} do_aggregation: {}", s.k, s.do_aggregation);
  }
  LoopSettings resolved = settings;
  if (resolved.history_dir.empty()) resolved.history_dir = history_dir();
  create_history_dir(resolved.history_dir);
  WriteLoop(std::move(signals), filename, format, ctrl_c, control, resolved).run();
}

}  // namespace tidemark
