/*
 * Collects a directory's entry names through opendir and readdir, handing back an empty Failure on
 * success and a message built from errno otherwise.
 */
#include "fileio/list_dir.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace tidemark {
namespace {

// Lets unique_ptr close the directory on every way out, an exception from the growing vector
// included.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

Failure try_list_dir(const std::string& dir, std::vector<std::string>& names) {
  const std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return fmt::format("failed to open directory {}: {}", dir, std::strerror(errno));
  for (;;) {
    errno = 0;  // readdir tells its end from its failure only through errno
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno == 0) return std::nullopt;
      return fmt::format("failed to read directory {}: {}", dir, std::strerror(errno));
    }
    // The name lies in storage that the next readdir may overwrite, so emplace_back makes a string
    // of its own. Whole names are compared, which keeps "..." and ".hidden".
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

}  // namespace tidemark
