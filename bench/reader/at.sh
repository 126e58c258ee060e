#!/usr/bin/env bash
# tidescan --at against reading the covering file once: the time to print the
# state of every signal at an instant early in a file, in its middle and at
# its last record, next to `tidescan --whole-window FILE > /dev/null` of the
# same file (the cost --at may not exceed), over a history the recorder
# wrote from the simulator. Best wall and CPU time of RUNS runs, interleaved.
# Prints figures only; nothing is asserted.
#
#   bash bench/reader/at.sh                  (after a Release build in build/:
#                                             records the simulator for SECONDS, default 120,
#                                             with one rotation half way)
#   HISTORY=/path/to/history/signals RUNS=5 bash bench/reader/at.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/best_of.sh

build=${BUILD_DIR:-build}
runs=${RUNS:-5}
seconds=${SECONDS_TO_RECORD:-120}
for f in "$build/tidescan" "$build/tidemark" "$build/tidesim" /usr/bin/time; do
  [ -x "$f" ] || { echo "missing $f: build first (cmake --build $build)" >&2; exit 1; }
done
export TIDEMARK_LOG=error

if [ -z "${HISTORY:-}" ]; then
  root=$PWD/$build/bench-data/at/root
  rm -rf "$root"
  echo "recording the simulator for $seconds s into $root ..."
  bash scripts/record.sh --build "$build" --seconds "$seconds" --rotate-after $((seconds / 2)) "$root"
  export QELBOX_ROOT=$root
  HISTORY=$root/history/signals
fi
export QELBOX_ROOT=${QELBOX_ROOT:-$(dirname "$(dirname "$HISTORY")")}
[ "$HISTORY" = "$QELBOX_ROOT/history/signals" ] || { echo "HISTORY must be ROOT/history/signals" >&2; exit 1; }
mkdir -p "$QELBOX_ROOT/log" 2>/dev/null || true

files=("$HISTORY"/*.msgpack.xz)
file=${files[${#files[@]}-1]}  # the last finished file: the one its instants fall in
first=$({ "$build/tidescan" "$file" 2>/dev/null || true; } | head -n 1 | sed 's/.*"t":\([0-9.e+]*\).*/\1/')
last=$("$build/tidescan" "$file" | tail -n 1 | sed 's/.*"t":\([0-9.e+]*\).*/\1/')
iso() { date -u -d "@$1" +%Y-%m-%dT%H:%M:%SZ; }
early=$(iso "$(awk -v a="$first" -v b="$last" 'BEGIN { printf "%d", a + (b - a) / 10 + 1 }')")
middle=$(iso "$(awk -v a="$first" -v b="$last" 'BEGIN { printf "%d", (a + b) / 2 }')")
end=$(iso "$(awk -v b="$last" 'BEGIN { printf "%d", b }')")

names=(whole at_early at_middle at_end)
declare -A cmds=([whole]="$build/tidescan --whole-window $file" [at_early]="$build/tidescan --at $early"
                 [at_middle]="$build/tidescan --at $middle" [at_end]="$build/tidescan --at $end")
declare -A wall cpu
best_of "$runs"

records=$("$build/tidescan" "$file" | wc -l)
echo "history: ${#files[@]} finished files in $HISTORY"
echo "file: $file, $(stat -c %s "$file") bytes, $records records; best of $runs runs"
printf '%-10s %-24s %8s %8s\n' what instant wall_s cpu_s
for n in "${names[@]}"; do
  case $n in whole) at=-;; at_early) at=$early;; at_middle) at=$middle;; at_end) at=$end;; esac
  printf '%-10s %-24s %8s %8s\n' "$n" "$at" "${wall[$n]}" "${cpu[$n]}"
done
