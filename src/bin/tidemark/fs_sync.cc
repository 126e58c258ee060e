/*
 * Wraps the try_ functions so that a failure panics instead of returning, and builds the publish
 * sequence on top of them.
 */
#include "fs_sync.h"

#include "fileio/failure.h"
#include "logging/log.h"
#include "logging/panic.h"

namespace tidemark {
namespace {

constexpr const char* kTarget = "tidemark";

void end_on(const Failure& failure) {
  if (failure) TM_PANIC("{}", *failure);
}

}  // namespace

void sync_dir(const std::string& dir) { end_on(try_sync_dir(dir)); }

void remove_file(const std::string& path) { end_on(try_remove_file(path)); }

void rename_durably(const std::string& from, const std::string& to) {
  if (const auto failure = try_rename_durably(from, to)) TM_PANIC("{}", failure->text);
}

std::optional<RenameFailure> try_publish(const std::string& from, const std::string& to, const std::string& work) {
  LOG_INFO(kTarget, "renaming {} to {}", from, to);
  if (auto failure = try_rename_durably(from, to)) {
    // The new name is already in place, so returning would wrongly tell the caller that nothing
    // changed.
    if (failure->renamed) TM_PANIC("{}", failure->text);
    return failure;
  }
  LOG_INFO(kTarget, "removing {}", work);
  // Reached only once the rename is durable, so the new name outlives a power loss here.
  remove_file(work);
  return std::nullopt;
}

}  // namespace tidemark
