#include "finished_file_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "fileio/file_status.h"
#include "history/file_source.h"
#include "reader/xz_source.h"
#include "record/codec.h"

namespace tidemark {

FinishedFileCheck check_finished_file(const std::string& path) {
  FinishedFileCheck out;
  // Never blocks: a FIFO of that name opens at once and is refused below.
  UniqueFd fd = open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    out.error = std::strerror(errno);
    return out;
  }
  const auto st = file_status(fd.get());
  FileSource file(std::move(fd), "failed to read " + path);
  if (!st || !S_ISREG(st->st_mode)) {
    out.error = "it is not a regular file";
    return out;
  }
  try {
    reader::XzSource xz(file);
    RecordDecoder decoder(xz);
    // Counted as the repair copies them: a value that fits no kind is passed over.
    for (DecodeResult r = decoder.decode_msgpack(); r.record || r.unfit; r = decoder.decode_msgpack()) {
      if (r.record) ++out.records;
    }
    // The records may end before the stream does (damage in a record): the
    // stream is still read to its end for its checks, which throw when it
    // is damaged or cut short.
    std::array<char, 8192> rest;
    while (xz.read(rest.data(), rest.size()) > 0) {}
    out.complete = true;
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

}  // namespace tidemark
