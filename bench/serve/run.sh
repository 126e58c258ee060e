#!/usr/bin/env bash
# Trend server benchmark: the history source behind `tidetrend --serve` over
# a day of history at the simulator's rate (30 signals, about 475 records a
# second, files of 100 MB of MessagePack, the newest one a work file that
# grows while it is measured), written once into $DATA_DIR and kept there:
# the follow refresh, 1-hour and 24-hour views, the peak RSS and how many
# days fit under the 512 MB summary cap. Prints figures only.
#
#   bash bench/serve/run.sh            (after a Release build in build/)
#   BUILD_DIR=... DATA_DIR=... HOURS=24 bash bench/serve/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${BUILD_DIR:-build}
data=${DATA_DIR:-$build/bench-data/serve}
bench=$build/bench/serve/serve_bench
[ -x "$bench" ] || { echo "missing $bench: build first (cmake --build $build --target serve_bench)" >&2; exit 1; }

if [ ! -s "$data/work_end" ]; then
  rm -rf "$data" && mkdir -p "$data"
  echo "writing ${HOURS:-24} hours of history into $data (several minutes) ..."
  "$bench" gen "$data" "${HOURS:-24}"
fi
echo "history: $(ls "$data" | grep -c 'msgpack') files, $(du -sh "$data" | cut -f1)"
TIDEMARK_LOG=error "$bench" run "$data"
