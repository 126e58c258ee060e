#pragma once
// LibShAllocation: the mapped view of the store made by one load_items call.
// It is shared by all items of that call; when the last of them goes it
// unmaps the view and then closes the handle.

#include <cstddef>

#include "shm_linux.h"

namespace qellibsh {

class LibShAllocation {
 public:
  LibShAllocation(ShmRegion region, size_t count) : region_(std::move(region)), count_(count) {}
  LibShAllocation(const LibShAllocation&) = delete;
  LibShAllocation& operator=(const LibShAllocation&) = delete;

  int handle() const { return region_.fd(); }
  void* addr() const { return region_.addr(); }
  /// The object mapped, to tell later whether its name still leads to it.
  const ShmIdentity& identity() const { return region_.identity(); }
  /// Number of item records the view is used for.
  size_t count() const { return count_; }

 private:
  ShmRegion region_;
  size_t count_;
};

}  // namespace qellibsh
