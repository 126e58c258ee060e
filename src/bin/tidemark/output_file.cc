/*
 * Creates one file and carries it through writing, syncing and closing, with a panic naming the
 * path when a step fails. The constructor either leaves a blocking descriptor in fd_ or does not
 * return, and the later steps assert that it is there.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "fileio/file_status.h"
#include "fileio/fileio.h"
#include "logging/panic.h"

namespace tidemark {

OutputFile::OutputFile(std::string path, OpenMode mode) : path_(std::move(path)) {
  const int how = mode == OpenMode::kNew ? O_EXCL : O_TRUNC;
  fd_ = open_file(path_, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | how, 0666);
  if (!fd_) {
    // Kept now because link_status() may overwrite errno. The name itself is examined, since the
    // error differs by mode: a link gives ELOOP with O_TRUNC but EEXIST with O_EXCL.
    const int err = errno;
    if (const auto st = link_status(path_); st && S_ISLNK(st->st_mode)) {
      TM_PANIC("refusing to write {}: it is a symbolic link, and nothing is written through one", path_);
    }
    TM_PANIC("failed to create {}: {}", path_, std::strerror(err));
  }
  // O_NONBLOCK only kept the open from waiting for the reader of a FIFO.
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  // Clears this one flag and keeps the others; left set, a write to a full FIFO would fail with
  // EAGAIN instead of waiting.
  if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    TM_PANIC("failed to set up {}: {}", path_, std::strerror(errno));
  }
}

void OutputFile::write(std::string_view bytes) {
  TM_ASSERT(fd_.get() >= 0);
  if (const int err = write_all(fd_.get(), bytes)) {
    TM_PANIC("failed to write {}: {}", path_, std::strerror(err));
  }
}

void OutputFile::sync() {
  TM_ASSERT(fd_.get() >= 0);
  if (const int err = sync_data(fd_.get())) TM_PANIC("failed to sync {}: {}", path_, std::strerror(err));
}

void OutputFile::close() {
  TM_ASSERT(fd_.get() >= 0);
  // The descriptor is gone after close(2) even when it reports an error.
  if (const int err = fd_.close(); err != 0 && err != EINTR) {
    TM_PANIC("failed to close {}: {}", path_, std::strerror(err));
  }
}

}  // namespace tidemark
