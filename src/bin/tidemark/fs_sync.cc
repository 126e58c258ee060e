#include "fs_sync.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fileio/durable.h"
#include "logging/panic.h"

namespace tidemark {
namespace {

void end_on(const Failure& failure) {
  if (failure) TM_PANIC("{}", *failure);
}

}  // namespace

void sync_file(const std::string& path) { end_on(try_sync_file(path)); }

void sync_dir(const std::string& dir) { end_on(try_sync_dir(dir)); }

void remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) TM_PANIC("failed to remove {}: {}", path, std::strerror(errno));
}

int rename_durably(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  sync_dir(dir_of(to));
  return 0;
}

}  // namespace tidemark
