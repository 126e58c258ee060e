#pragma once
// What the recorder, its start-up repair and the reader share about history
// files: their names, the stages a file passes through while it is written,
// and the order in which files are taken.
//
// Name. A history file is named by the local time at which it was opened:
//   DIR + "/signals." + STAMP + "." + EXT, or, for a further file opened in
//   the same second, DIR + "/signals." + STAMP + "_" + NNN + "." + EXT
// with STAMP the local time as "%Y%m%d%H%M%S", NNN from "001" to "999" and
// EXT "msgpack" or "jsons". This is a file's base name B.
//
// Stages. While it is written, B is the work file B + "_" (every byte
// written so far, uncompressed) and the compressed stream B + ".xz_". A
// finished file is B + ".xz" (or B itself, when that rename failed). A
// MessagePack work file, a name ending in ".msgpack_", that no recorder
// closed is what the start-up repair repairs, and what the reader can read
// up to its last complete record.
//
// Order. Names are compared with ASCII letters folded to upper case, ties by
// bytes (as NTFS lists a directory): the order of a directory listing. Names
// are local time, so they are not always in start order (after a daylight-
// saving fall-back the repeated hour's names sort before the hour's first
// pass; a clock that was wrong once leaves a name far off): readers order
// files by the time of their first record (reader/find_interesting_files.h),
// the name order only breaking ties.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tidemark {

/// B + kWorkSuffix: the uncompressed work file of B.
inline constexpr std::string_view kWorkSuffix = "_";

/// The recorder's lock file, in the directory it writes into; no history
/// file, and passed over by every reader.
inline constexpr std::string_view kRecorderLockName = ".tidemark.lock";
/// B + kXzWorkSuffix: the compressed stream of B while it is written.
inline constexpr std::string_view kXzWorkSuffix = ".xz_";
/// B + kXzSuffix: the finished file B.
inline constexpr std::string_view kXzSuffix = ".xz";
/// The ending of a MessagePack work file ("….msgpack" + kWorkSuffix).
inline constexpr std::string_view kUnfinishedEnding = ".msgpack_";

/// The stages of the file with base name `base`: B + "_", B + ".xz_", B + ".xz".
inline std::string work_file_name(const std::string& base) { return base + std::string(kWorkSuffix); }
inline std::string xz_work_file_name(const std::string& base) { return base + std::string(kXzWorkSuffix); }
inline std::string finished_file_name(const std::string& base) { return base + std::string(kXzSuffix); }

/// "jsons" for the format "json", "msgpack" otherwise.
std::string extension_for(const std::string& format);

/// `time` as local time in the form "%Y%m%d%H%M%S"; fatal when the local
/// time cannot be determined.
std::string local_stamp(std::time_t time);

/// The base name of the file of `dir` opened in the second `stamp`: the
/// plain name for `index` 0, else the one with the suffix `index` (1 to 999).
std::string history_file_name(const std::string& dir, const std::string& stamp, int index, const std::string& ext);

/// The order of file names: true when `a` comes before `b`.
bool name_before(std::string_view a, std::string_view b);

/// True for the name of a MessagePack work file (ending in ".msgpack_").
inline bool is_msgpack_work_file(std::string_view path) { return path.ends_with(kUnfinishedEnding); }

/// The STAMP of a path whose last component is a history file name at any
/// stage ("signals." + STAMP, optionally "_" + NNN, then "." and anything);
/// nothing for every other name.
std::optional<std::string_view> history_stamp(std::string_view path);

/// The wall-clock time that a STAMP ("%Y%m%d%H%M%S") names, read as if it
/// were UTC. A stamp is the recorder's local time, which lies less than a
/// day from UTC in every zone: good for telling a name that is far off its
/// file's first record, never for ordering files (a daylight-saving
/// fall-back repeats an hour of names).
double stamp_as_utc(std::string_view stamp);

/// True when the last component of `path` is the name of a finished
/// MessagePack history file: "signals." + STAMP (+ "_" + NNN) + ".msgpack.xz".
bool is_finished_history_name(std::string_view path);

}  // namespace tidemark
