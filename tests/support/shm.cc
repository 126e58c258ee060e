/*
 * Reads and writes whole POSIX shared-memory objects by opening, mapping and copying them. Both
 * directions go through with_mapping, which holds the mapping just for the copy, so callers get or
 * give plain strings. System call failures in opening, sizing or mapping become exceptions, except
 * that reading a missing object gives nullopt.
 */
#include "shm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tidemark::testing {
namespace {

// Reads errno, so it must be called directly after the failed call.
[[noreturn]] void fail(const std::string& what, const std::string& name) {
  throw std::runtime_error(what + " /" + name + ": " + std::strerror(errno));
}

// Maps the whole object for the length of `fn`.
template <class Fn>
void with_mapping(int fd, size_t size, int prot, const std::string& name, Fn fn) {
  // mmap refuses a length of zero; an empty object has nothing to copy, so `fn` is not called.
  if (size == 0) return;
  void* addr = ::mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) fail("mmap", name);
  fn(static_cast<char*>(addr));
  ::munmap(addr, size);
}

}  // namespace

std::optional<std::string> read_shm(const std::string& name) {
  const int fd = ::shm_open(("/" + name).c_str(), O_RDONLY, 0);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  if (fd < 0) fail("shm_open", name);
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("fstat", name);
  std::string out(static_cast<size_t>(st.st_size), '\0');
  with_mapping(fd, out.size(), PROT_READ, name, [&](const char* p) { std::memcpy(out.data(), p, out.size()); });
  ::close(fd);
  return out;
}

void write_shm(const std::string& name, const std::string& bytes) {
  const int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0) fail("shm_open", name);
  // Sets the exact size before mapping: a new object starts with no bytes, and a longer old one
  // loses its tail.
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) fail("ftruncate", name);
  with_mapping(fd, bytes.size(), PROT_READ | PROT_WRITE, name,
               [&](char* p) { std::memcpy(p, bytes.data(), bytes.size()); });
  ::close(fd);
}

// Reads the whole object, so failures other than absence throw.
bool shm_exists(const std::string& name) { return read_shm(name).has_value(); }

void unlink_shm(const std::string& name) { ::shm_unlink(("/" + name).c_str()); }

}  // namespace tidemark::testing
