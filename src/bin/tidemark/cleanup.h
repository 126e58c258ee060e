#pragma once
// The start-up repair of unfinished history files. Every "*.msgpack_" file of
// the history directory (a recorder that ended without closing it left it
// behind) has its records copied, up to the first one that cannot be read,
// into a fresh xz file under the name a clean close would have given it; then
// the unfinished file and its cut-short compressed copy are removed.
//
// A finished file already under that name (a close or a repair that was
// interrupted after its rename) is never replaced when it is a complete xz
// stream: only the leftovers go. When it is not complete, the copy holding
// more complete records wins. A work file whose lock another process holds
// (a recorder writing it) is left alone with a Warn.
//
// Every file the repair creates is opened without following a symbolic link
// (one in its place is refused, fatal). An interruption at any point, a power
// loss included, loses nothing: the unfinished file goes only after its final
// file's data and name are synced, and a repeated repair keeps the final
// file. A long
// repair logs how far it is about every 10 seconds. Every failure is fatal
// (a full disk too: the unfinished file then stays for the next start).

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace tidemark {

/// Repairs the unfinished history files of `dir` left by an earlier run.
void cleanup(const std::string& dir);

/// Called after each step of a repair that changes the disk, with the step's
/// name ("opened", "copied", "closed", "renamed", "leftover removed",
/// "removed"): tests stop the repair there to check that an interruption at
/// that point loses nothing.
/// `progress_every` is how often a repair logs the bytes read so far.
using CleanupProbe = std::function<void(std::string_view step)>;
void cleanup(const std::string& dir, const CleanupProbe& after_step,
             std::chrono::milliseconds progress_every = std::chrono::seconds(10));

}  // namespace tidemark
