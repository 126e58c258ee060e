#include "xz_writer.h"

#include <utility>

#include "logging/log.h"
#include "logging/panic.h"
#include "xz_encoder.h"

namespace tidemark {
namespace {

// The thread wakes for at least this many bytes: a pass of the sampling loop
// or one record of the repair is small, and a wake-up per write would cost
// more than compressing it.
constexpr size_t kWakeBytes = 64 * 1024;

}  // namespace

XzWriter::XzWriter(std::string path, size_t limit, OpenMode mode, size_t block_bytes)
    : path_(std::move(path)),
      limit_(limit),
      block_bytes_(block_bytes),
      encoder_(std::make_unique<XzEncoder>(path_, mode, block_bytes)) {
  // A write() waiting for room must learn that the thread ended.
  thread_ = std::make_unique<Thread>(
      "xz", [this] { run(); },
      [this] {
        { std::lock_guard lock(mu_); }
        cv_.notify_all();
      });
}

XzWriter::~XzWriter() {
  if (thread_) stop_thread(false);
}

void XzWriter::write(std::string_view bytes) {
  if (bytes.empty()) return;
  bool wake = false;
  {
    std::unique_lock lock(mu_);
    TM_ASSERT(!closing_);
    const auto has_room = [&] {
      return thread_->done() || pending_.empty() || pending_.size() + bytes.size() <= limit_;
    };
    if (!has_room()) {
      if (warn_on_wait_) {
        LOG_WARN("tidemark", "xz writer for {} is {} bytes behind, waiting", path_, pending_.size());
      }
      waiting_ = true;
      cv_.notify_all();
      cv_.wait(lock, has_room);
      waiting_ = false;
    }
    if (thread_->done()) {
      lock.unlock();
      stop_thread(false);
      TM_PANIC("xz writer thread for {} failed", path_);
    }
    const size_t before = pending_.size();
    pending_.append(bytes);
    since_cut_ += bytes.size();
    if (since_cut_ >= block_bytes_) {
      cuts_.push_back(pending_.size());
      since_cut_ = 0;
    }
    wake = before < kWakeBytes && pending_.size() >= kWakeBytes;
  }
  if (wake) cv_.notify_all();
}

void XzWriter::finish() {
  TM_ASSERT(thread_ != nullptr);
  stop_thread(true);
}

void XzWriter::stop_thread(bool finish) {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    finish_stream_ = finish;
  }
  cv_.notify_all();
  const bool ok = thread_->join();
  thread_.reset();
  encoder_.reset();
  if (finish && !ok) TM_PANIC("xz writer thread for {} failed", path_);
}

// Hands `batch` to the encoder in pieces that end where a block is due, so
// that the encoder sees each of those record boundaries.
void XzWriter::encode(std::string_view batch, const std::vector<size_t>& cuts) {
  size_t from = 0;
  for (const size_t cut : cuts) {
    encoder_->write(batch.substr(from, cut - from));
    from = cut;
  }
  encoder_->write(batch.substr(from));
}

void XzWriter::run() {
  std::string batch;
  std::vector<size_t> cuts;
  for (;;) {
    bool finish = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closing_ || (waiting_ && !pending_.empty()) || pending_.size() >= kWakeBytes; });
      if (closing_ && !finish_stream_) return;
      finish = closing_;
      batch.swap(pending_);
      cuts.swap(cuts_);
    }
    cv_.notify_all();  // room for a waiting write()
    encode(batch, cuts);
    batch.clear();
    cuts.clear();
    if (finish) {
      encoder_->finish();
      return;
    }
  }
}

}  // namespace tidemark
