#!/usr/bin/env bash
# Trend server benchmark: the history source behind `tidetrend --serve` over
# a day of history at the simulator's rate (30 signals, about 475 records a
# second, files of 100 MB of MessagePack, the newest one a work file that
# grows while it is measured), written once into $DATA_DIR and kept there:
# the follow refresh, 1-hour and 24-hour views, the peak RSS and how many
# days fit under the 512 MB summary cap. Prints figures only.
#
# The measurement appends to the work file, so it runs on a copy made under
# $BUILD_DIR (the finished files linked, the work file copied): $DATA_DIR is
# only read once written, and may be shared.
#
# With REAL_DIR set to a history directory (a recorder beside the simulator,
# say), it also prints the size of the summaries of its finished files (of
# its work file while none is finished): real signals, many of them quiet.
#
#   bash bench/serve/run.sh            (after a Release build in build/)
#   BUILD_DIR=... DATA_DIR=... HOURS=24 REAL_DIR=... bash bench/serve/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${BUILD_DIR:-build}
data=${DATA_DIR:-$build/bench-data/serve}
bench=$build/bench/serve/serve_bench
[ -x "$bench" ] || { echo "missing $bench: build first (cmake --build $build --target serve_bench)" >&2; exit 1; }

if [ ! -s "$data/work_end" ]; then
  if [ -n "$(ls -A "$data" 2>/dev/null)" ]; then
    echo "$data holds files but no work_end: it is being written, or its writing was cut short" \
         "(remove it to write it again)" >&2
    exit 1
  fi
  mkdir -p "$data"
  echo "writing ${HOURS:-24} hours of history into $data (several minutes) ..."
  "$bench" gen "$data" "${HOURS:-24}"
fi
echo "history: $(ls "$data" | grep -c 'msgpack') files, $(du -sh "$data" | cut -f1)"

copy=$build/bench-data/serve-run
rm -rf "$copy" && mkdir -p "$copy"
data_abs=$(cd "$data" && pwd)
for f in "$data_abs"/*.msgpack.xz; do ln -s "$f" "$copy/"; done
cp "$data_abs"/*.msgpack_ "$data_abs/work_end" "$copy/"
TIDEMARK_LOG=error "$bench" run "$copy"

if [ -n "${REAL_DIR:-}" ]; then
  shopt -s nullglob
  real=("$REAL_DIR"/*.msgpack.xz)
  [ ${#real[@]} -gt 0 ] || real=("$REAL_DIR"/*.msgpack_)
  [ ${#real[@]} -gt 0 ] || { echo "no history file in $REAL_DIR" >&2; exit 1; }
  echo "summaries of real history in $REAL_DIR:"
  TIDEMARK_LOG=error "$bench" sizes "${real[@]}"
fi
