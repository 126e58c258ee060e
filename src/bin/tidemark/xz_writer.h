#pragma once
// The xz writer of a signals file: bytes handed to write() reach one xz
// stream (XzEncoder) in the order given, compressed on a thread of its own so
// that the caller never spends its time in the compressor. The hand-over is
// bounded: when the thread is that far behind, write() waits (with one Warn
// per wait) instead of dropping anything or growing without limit. finish()
// waits until the stream is ended and its file synced and closed.
//
// Each write() holds whole records, so where one ends a block of the stream
// may end (see xz_encoder.h). The thread takes the bytes handed over in
// batches, and cuts a batch at the write that made a block due, so that a
// block ends at the first record boundary after `block_bytes` however far
// behind the thread is.
//
// Failures of the encoder (creating the file, writing, ending the stream) are
// fatal: the thread logs the reason, and the caller's next write() or finish()
// ends the program.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/thread.h"
#include "output_file.h"
#include "xz_encoder.h"

namespace tidemark {

class XzWriter {
 public:
  /// Bytes that may wait for the compressor before write() waits.
  static constexpr size_t kDefaultLimit = 8 * 1024 * 1024;

  /// Creates (or empties, see OpenMode) `path`, starts the encoder and its
  /// thread.
  explicit XzWriter(std::string path, size_t limit = kDefaultLimit, OpenMode mode = OpenMode::kReplace,
                    size_t block_bytes = XzEncoder::kBlockBytes);
  /// Stops the thread without ending the stream when finish() was not
  /// called: the file stays cut short, like after a crash.
  ~XzWriter();
  XzWriter(const XzWriter&) = delete;
  XzWriter& operator=(const XzWriter&) = delete;

  /// Hands over `bytes`, which end at a record boundary.
  void write(std::string_view bytes);
  /// Compresses everything handed over, ends the stream, syncs and closes
  /// the file.
  void finish();

  const std::string& path() const { return path_; }

  /// Whether a write() that has to wait logs its Warn (the default). A
  /// producer that is always faster than the compressor, such as the
  /// start-up repair, waits as a matter of course and turns it off.
  void set_warn_on_wait(bool warn) {
    std::lock_guard lock(mu_);
    warn_on_wait_ = warn;
  }

 private:
  void run();
  void encode(std::string_view batch, const std::vector<size_t>& cuts);
  void stop_thread(bool finish);

  const std::string path_;
  const size_t limit_;
  const size_t block_bytes_;
  std::unique_ptr<XzEncoder> encoder_;  // used by the thread only once it runs

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_:
  std::string pending_;         // handed over, not yet taken by the thread
  std::vector<size_t> cuts_;    // where in pending_ a block is due to end
  size_t since_cut_ = 0;        // bytes handed over since the last cut
  bool closing_ = false;        // no more bytes will come
  bool finish_stream_ = false;  // end the stream when closing
  bool waiting_ = false;        // write() waits for room
  bool warn_on_wait_ = true;

  std::unique_ptr<Thread> thread_;
};

}  // namespace tidemark
