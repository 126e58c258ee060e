/*
 * Opens or creates a named POSIX shared-memory object, makes sure it is large enough, and maps all
 * of it for reading and writing. The descriptor and view belong to one movable owner, which gives
 * up both together. The object's device and inode numbers are kept from the opening, so a later
 * check by name can tell whether the name still leads to the same object.
 */
#include "shm_linux.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "logging/panic.h"

namespace qellibsh {
namespace {

struct stat object_stat(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    TM_PANIC("could not query the size of shared-memory region \"{}\": {}", path, std::strerror(errno));
  }
  return st;
}

size_t object_size(int fd, const std::string& path) { return static_cast<size_t>(object_stat(fd, path).st_size); }

// Opens an existing object, or creates one when `create` is set and none
// exists; `created` tells which. -1 with errno set on failure.
int open_or_create(const std::string& path, bool create, bool& created) {
  created = false;
  for (;;) {
    const int fd = ::shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != ENOENT || !create) return fd;
    // O_EXCL lets only one of several racing processes create the object, so `created` is true
    // just for the one that did. The losers get EEXIST and go round again to open it.
    const int made = ::shm_open(path.c_str(), O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL, 0600);
    if (made >= 0) {
      created = true;
      return made;
    }
    if (errno != EEXIST) return -1;
    // The publisher created it in between: open that one.
  }
}

}  // namespace

ShmNameState check_shm_name(const std::string& name, const ShmIdentity& opened) {
  const int fd = ::shm_open(("/" + name).c_str(), O_RDONLY | O_CLOEXEC, 0);
  // Only ENOENT proves that the name is gone; another error, such as a refused permission, counts
  // as the same object.
  if (fd < 0) return errno == ENOENT ? ShmNameState::kRemoved : ShmNameState::kSame;
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!known) return ShmNameState::kSame;
  return ShmIdentity{st.st_dev, st.st_ino} == opened ? ShmNameState::kSame : ShmNameState::kReplaced;
}

std::optional<ShmRegion> ShmRegion::open(const std::string& name, size_t needed, bool create) {
  const std::string path = "/" + name;
  bool created = false;
  const int fd = open_or_create(path, create, created);
  if (fd < 0 && errno == ENOENT && !create) return std::nullopt;
  if (fd < 0) {
    TM_PANIC("assertion failed: handle > 0: could not open shared-memory region \"{}\": {}", path,
             std::strerror(errno));
  }
  ShmRegion region(fd, nullptr, 0);  // owns the descriptor from here on
  region.created_ = created;
  const struct stat st = object_stat(fd, path);
  region.identity_ = {st.st_dev, st.st_ino};
  size_t size = static_cast<size_t>(st.st_size);
  // Size 0 covers both an object created just now and one that its creator has not sized yet. The
  // bytes added by ftruncate read as zero.
  if (size == 0 && needed > 0) {
    if (::ftruncate(fd, static_cast<off_t>(needed)) != 0) {
      TM_PANIC("could not size shared-memory region \"{}\" to {} bytes: {}", path, needed, std::strerror(errno));
    }
    size = object_size(fd, path);  // another process may have sized it first
  }
  if (size < needed) {
    TM_PANIC(
        "shared-memory region \"{}\" is {} bytes long, shorter than the {} bytes the item "
        "definitions need",
        path, size, needed);
  }
  // mmap refuses a length of 0, so an empty object keeps a null address. Otherwise the object's
  // full size is mapped, which may be more than `needed`.
  if (size > 0) {
    void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
      TM_PANIC(
          "assertion failed: view address must not be null: could not map shared-memory "
          "region \"{}\" ({} bytes): {}",
          path, size, std::strerror(errno));
    }
    // Set only after mmap succeeded, so release() can't be handed MAP_FAILED.
    region.addr_ = addr;
    region.length_ = size;
  }
  return region;
}

// The source is left with -1 and null, which its destructor skips, so the descriptor and view are
// released once.
ShmRegion::ShmRegion(ShmRegion&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      addr_(std::exchange(other.addr_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      created_(other.created_),
      identity_(other.identity_) {}

ShmRegion& ShmRegion::operator=(ShmRegion&& other) noexcept {
  if (this != &other) {
    // The old descriptor and view must go before the members are overwritten; the self-check keeps
    // an object from releasing what it is about to take over.
    release();
    fd_ = std::exchange(other.fd_, -1);
    addr_ = std::exchange(other.addr_, nullptr);
    length_ = std::exchange(other.length_, 0);
    created_ = other.created_;
    identity_ = other.identity_;
  }
  return *this;
}

ShmRegion::~ShmRegion() { release(); }

// Resetting both members makes a second call do nothing.
void ShmRegion::release() noexcept {
  if (addr_ != nullptr) ::munmap(addr_, length_);
  if (fd_ >= 0) ::close(fd_);
  addr_ = nullptr;
  fd_ = -1;
}

}  // namespace qellibsh
