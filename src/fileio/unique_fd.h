#pragma once
// An owning file descriptor: closed exactly once, by close() or by the
// destructor, whichever comes first; moving hands the ownership on.

#include <utility>

namespace tidemark {

class UniqueFd {
 public:
  UniqueFd() = default;
  /// Takes ownership of `fd` (-1: owns nothing).
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  /// Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }
  /// Closes the descriptor owned (ignoring how) and owns `fd` instead.
  void reset(int fd = -1) noexcept;
  /// Closes the descriptor owned, if any. Returns 0, or the errno of
  /// close(2); the descriptor is gone either way and never closed again.
  int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace tidemark
