#pragma once
// Standard descriptors for a program that may be started with some of them
// closed (a service manager, `prog >&- 2>&-`). Called first thing in main,
// before anything is opened, so that no file, log or shared region the
// program opens later can take the number 0, 1 or 2 and receive what was
// meant for standard input, output or error.

namespace tidemark::cli {

/// What a closed standard output is held with.
enum class ClosedStdout {
  kDiscard,  // /dev/null opened for writing: output is thrown away
  kFail,     // /dev/null opened read-only: every write fails (EBADF)
};

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed:
/// read-only for 0, write-only for 2, and for 1 as `stdout_mode` says. A
/// program whose job is its standard output passes kFail so that a closed
/// one is an error at the first write, never a silent success. When
/// /dev/null cannot be opened the process ends at once with status 101
/// (nothing can be reported then).
void ensure_standard_fds(ClosedStdout stdout_mode = ClosedStdout::kDiscard) noexcept;

}  // namespace tidemark::cli
