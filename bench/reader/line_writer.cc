// The floor of printing one line per write(2): writes each line of a text
// file to standard output with a write of its own and does nothing else. The
// reader benchmark runs it beside `xz -dc` of the history file, which is what
// a reader that decompresses on one core and prints on the other cannot beat.
//
//   line_writer FILE

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "fileio/fileio.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: line_writer FILE\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) {
    std::fprintf(stderr, "line_writer: cannot read %s\n", argv[1]);
    return 1;
  }
  const auto size = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) {
    std::fprintf(stderr, "line_writer: cannot map %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::string_view rest(static_cast<const char*>(map), size);
  while (!rest.empty()) {
    const void* nl = std::memchr(rest.data(), '\n', rest.size());
    std::string_view line = rest.substr(
        0, nl == nullptr ? rest.size() : static_cast<size_t>(static_cast<const char*>(nl) - rest.data()) + 1);
    rest.remove_prefix(line.size());
    if (const int err = tidemark::write_all(1, line)) {
      std::fprintf(stderr, "line_writer: %s\n", std::strerror(err));
      return 1;
    }
  }
  ::munmap(map, size);
  return 0;
}
