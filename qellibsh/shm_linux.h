#pragma once
// The store's shared region on Linux: the POSIX shared-memory object
// "/" + name, opened read-write and mapped whole (MAP_SHARED). A new object
// (size 0) is sized to what the caller needs; an existing one that is
// shorter is refused before anything is mapped. The object is never
// unlinked: the publishing software owns its life.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace qellibsh {

/// Which shared-memory object a name led to: a publisher that restarts
/// and creates its region anew makes a different object under the same name.
struct ShmIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const ShmIdentity&, const ShmIdentity&) = default;
};

/// What "/" + name is now, compared with an object opened before.
enum class ShmNameState {
  kSame,      // the same object (also when it cannot be told: no access)
  kRemoved,   // no object has the name any more
  kReplaced,  // another object has the name
};
ShmNameState check_shm_name(const std::string& name, const ShmIdentity& opened);

/// An open shared-memory object and its mapped view; releases both when it
/// goes (munmap, then close). Move-only.
class ShmRegion {
 public:
  /// Opens "/" + `name` and maps it whole, after making sure it holds at
  /// least `needed` bytes. A missing object is created (mode 0600) when
  /// `create` is set; otherwise nullopt is returned. An object of size 0 is
  /// sized to `needed`. Every failure, and an existing object shorter than
  /// `needed`, is fatal.
  static std::optional<ShmRegion> open(const std::string& name, size_t needed, bool create);

  ShmRegion(ShmRegion&& other) noexcept;
  ShmRegion& operator=(ShmRegion&& other) noexcept;
  ShmRegion(const ShmRegion&) = delete;
  ShmRegion& operator=(const ShmRegion&) = delete;
  ~ShmRegion();

  int fd() const { return fd_; }
  /// True when this open created the object (no other process had yet).
  bool created() const { return created_; }
  const ShmIdentity& identity() const { return identity_; }
  /// Start of the view (page-aligned); null when the object is empty.
  void* addr() const { return addr_; }
  size_t length() const { return length_; }

 private:
  ShmRegion(int fd, void* addr, size_t length) : fd_(fd), addr_(addr), length_(length) {}
  void release() noexcept;

  int fd_ = -1;
  void* addr_ = nullptr;
  size_t length_ = 0;
  bool created_ = false;
  ShmIdentity identity_;
};

}  // namespace qellibsh
