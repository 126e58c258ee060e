/*
 * Two sets of counters run over the same passes: logged_ restarts with each emitted line and
 * shown_ with each status() that has a file to report, so neither reader disturbs the other's
 * rates. pass_done() feeds both and file_opened() sets the name and zeroes the file's own totals,
 * which the rates do not use.
 */
#include "heartbeat.h"

#include <fmt/format.h>

#include <utility>

#include "history/history_format.h"
#include "logging/log.h"

namespace tidemark {
namespace {

constexpr const char* kTarget = "tidemark";

double per_second(uint64_t n, std::chrono::duration<double> span) {
  // A zero span, as when a file is left at the very instant of the last line, gives 0.0 instead of
  // a division by zero.
  return span.count() > 0 ? static_cast<double>(n) / span.count() : 0.0;
}

}  // namespace

Heartbeat::Heartbeat(std::chrono::seconds every, Emit emit) : every_(every), emit_(std::move(emit)) {
  if (!emit_) emit_ = [](const std::string& line) { LOG_INFO(kTarget, "{}", line); };
}

void Heartbeat::log_line(Instant now) {
  const std::chrono::duration<double> span = now - logged_.since;
  emit_(
      fmt::format("heartbeat: {}: {} bytes written; {:.1f} records/s and {:.1f} passes/s "
                  "over the last {:.0f} s",
                  file_, bytes_, per_second(logged_.records, span), per_second(logged_.passes, span), span.count()));
  logged_.restart(now);
}

void Heartbeat::file_opened(const std::string& base, Instant now) {
  if (file_.empty()) {
    logged_.restart(now);
    shown_.restart(now);
  } else {
    // Must come before the fields below change, since the line describes the file being left.
    // shown_ is not restarted, so the next status() has rates that span both files.
    log_line(now);
  }
  file_ = work_file_name(base);
  bytes_ = 0;
  file_records_ = 0;
}

void Heartbeat::pass_done(Instant now, size_t records, uint64_t file_bytes) {
  bytes_ = file_bytes;
  file_records_ += records;
  for (Counts* c : {&logged_, &shown_}) {
    c->records += records;
    c->passes += 1;
  }
  if (now - logged_.since >= every_) log_line(now);
}

std::string Heartbeat::status(Instant now) {
  if (file_.empty()) return {};
  const std::chrono::duration<double> span = now - shown_.since;
  std::string text =
      fmt::format("writing {}: {} records ({} bytes); {:.1f} passes/s, {:.1f} records/s", file_, file_records_, bytes_,
                  per_second(shown_.passes, span), per_second(shown_.records, span));
  shown_.restart(now);
  return text;
}

}  // namespace tidemark
