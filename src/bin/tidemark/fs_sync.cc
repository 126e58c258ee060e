#include "fs_sync.h"

#include <cerrno>
#include <cstdio>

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

int rename_durably(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  sync_dir(dir_of(to));
  return 0;
}

}  // namespace tidemark
