#pragma once
// What the start-up repair needs to know about a finished file B + ".xz"
// that it finds beside an unfinished B + "_": whether it is one complete xz
// stream (read to its end, its integrity check verified), and how many
// records can be read from its start. Nothing here writes or logs; a file
// that cannot be opened or is no regular file counts as incomplete with no
// records.

#include <cstdint>
#include <string>

namespace tidemark {

struct FinishedFileCheck {
  bool complete = false;
  int64_t records = 0;  // decoded from the start up to the first failure
  std::string error;    // why it is not complete
};

FinishedFileCheck check_finished_file(const std::string& path);

}  // namespace tidemark
