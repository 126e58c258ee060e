/*
 * Picks an unused base name by trying suffix indices upward until no stage of that name exists on
 * disk.
 */
#include "file_names.h"

#include "fileio/fileio.h"
#include "logging/panic.h"

namespace tidemark {
namespace {

constexpr int kMaxIndex = 999;

}  // namespace

bool base_name_in_use(const std::string& base) {
  return path_exists(work_file_name(base)) || path_exists(xz_work_file_name(base)) ||
         path_exists(finished_file_name(base)) || path_exists(base);
}

std::string HistoryNames::next(std::time_t now) {
  const std::string stamp = local_stamp(now);
  // After index 2 in the same second the search starts at 3; a new stamp starts at 0.
  int index = stamp == last_stamp_ ? last_index_ + 1 : 0;
  while (index <= kMaxIndex && base_name_in_use(history_file_name(dir_, stamp, index, ext_))) {
    ++index;
  }
  if (index > kMaxIndex) TM_PANIC("no free signals file name for the second {}", stamp);
  last_stamp_ = stamp;
  last_index_ = index;
  return history_file_name(dir_, stamp, index, ext_);
}

}  // namespace tidemark
