#pragma once
// One accepted connection of the trend server: its socket, the bytes read
// from it that no request has taken yet, and the stream httplib reads a
// request from and writes its answer to.
//
// While a connection waits for a request, the gate (connection_gate.h)
// reads what arrives into its buffer without ever waiting (fill), until the
// buffer holds a request's head in full (head); only then does a worker hand
// it to httplib, which takes the head from the buffer and writes the answer.
// Bytes after the head stay in the buffer for the next request, so requests
// sent one after another without waiting are each answered, in order.
//
// Every wait of read() and write() ends at a deadline: reading at the
// request deadline, writing at `write_time` after the first byte of an
// answer (a whole answer, not each piece); and within 100 ms once the
// server stops. One thread at a time uses a connection.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "fileio/unique_fd.h"

namespace tidemark::trend::serve {

using SteadyTime = std::chrono::steady_clock::time_point;

class Connection final : public httplib::Stream {
 public:
  /// What the buffer holds at its front.
  enum class Head { kPartial, kComplete, kTooLarge };

  /// Takes the accepted socket `fd` (non-blocking). `stopping` and `open`
  /// must outlive the connection; `open` counts it until it is closed.
  Connection(UniqueFd fd, const std::atomic<bool>& stopping, std::atomic<size_t>& open,
             std::chrono::milliseconds write_time);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_.get(); }

  /// Reads what the socket holds now, without waiting, until `limit` bytes
  /// are buffered. False when the peer closed the connection or it failed.
  bool fill(size_t limit);
  /// Reads and drops what the socket holds now, at most `budget` bytes in
  /// all (counted down). False once the peer closed or the budget is spent.
  bool drain(size_t& budget);
  /// Whether the buffer starts with a request head (the request line and
  /// header lines up to an empty line) of at most `max_bytes` bytes and
  /// `max_lines` lines.
  Head head(size_t max_bytes, size_t max_lines) const;
  bool buffer_empty() const { return pos_ == buffer_.size(); }

  /// The deadline of what the connection waits for now (set by its owner).
  SteadyTime deadline{};
  /// Idle between requests: the deadline is that of the next request's first byte.
  bool idle = false;
  /// What may still be read and dropped after a refusal, before it is closed.
  size_t drain_budget = 256 * 1024;
  /// Requests started on this connection.
  size_t requests = 0;
  /// A new answer is about to be written: its whole-answer time starts at its first byte.
  void start_answer() { answer_deadline_.reset(); }
  /// True once the peer closed or reset the connection (checked now, without waiting).
  bool hung_up() const;

  // httplib::Stream
  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_.get(); }

 private:
  /// Waits for `events` on the socket until `until` or the server stops.
  bool wait_for(short events, SteadyTime until) const;

  UniqueFd fd_;
  const std::atomic<bool>& stopping_;
  std::atomic<size_t>& open_;
  const std::chrono::milliseconds write_time_;
  std::optional<SteadyTime> answer_deadline_;
  std::string buffer_;
  size_t pos_ = 0;  // the bytes before it were taken
  std::string remote_ip_, local_ip_;
  int remote_port_ = -1, local_port_ = -1;
};

}  // namespace tidemark::trend::serve
