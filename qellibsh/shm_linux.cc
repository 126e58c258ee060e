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

size_t object_size(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    TM_PANIC("could not query the size of shared-memory region \"{}\": {}", path,
             std::strerror(errno));
  }
  return static_cast<size_t>(st.st_size);
}

}  // namespace

std::optional<ShmRegion> ShmRegion::open(const std::string& name, size_t needed, bool create) {
  const std::string path = "/" + name;
  const int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
  const int fd = ::shm_open(path.c_str(), flags, 0600);
  if (fd < 0 && errno == ENOENT && !create) return std::nullopt;
  if (fd < 0) {
    TM_PANIC("assertion failed: handle > 0: could not open shared-memory region \"{}\": {}", path,
             std::strerror(errno));
  }
  ShmRegion region(fd, nullptr, 0);  // owns the descriptor from here on
  size_t size = object_size(fd, path);
  if (size == 0 && needed > 0) {
    if (::ftruncate(fd, static_cast<off_t>(needed)) != 0) {
      TM_PANIC("could not size shared-memory region \"{}\" to {} bytes: {}", path, needed,
               std::strerror(errno));
    }
    size = object_size(fd, path);  // another process may have sized it first
  }
  if (size < needed) {
    TM_PANIC("shared-memory region \"{}\" is {} bytes long, shorter than the {} bytes the item "
             "definitions need",
             path, size, needed);
  }
  if (size > 0) {
    void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
      TM_PANIC("assertion failed: view address must not be null: could not map shared-memory "
               "region \"{}\" ({} bytes): {}",
               path, size, std::strerror(errno));
    }
    region.addr_ = addr;
    region.length_ = size;
  }
  return region;
}

ShmRegion::ShmRegion(ShmRegion&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      addr_(std::exchange(other.addr_, nullptr)),
      length_(std::exchange(other.length_, 0)) {}

ShmRegion& ShmRegion::operator=(ShmRegion&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    addr_ = std::exchange(other.addr_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

ShmRegion::~ShmRegion() { release(); }

void ShmRegion::release() noexcept {
  if (addr_ != nullptr) ::munmap(addr_, length_);
  if (fd_ >= 0) ::close(fd_);
  addr_ = nullptr;
  fd_ = -1;
}

}  // namespace qellibsh
