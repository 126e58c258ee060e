#!/usr/bin/env bash
# tidescan --every against reading the same window once: the time to print a
# table of one row a minute for every signal (--every 1m --csv) next to
# `tidescan --whole-window` of the same window to /dev/null (the cost
# --every may not exceed), over a history the recorder wrote from the
# simulator. Best wall and CPU time of RUNS runs, interleaved. Prints
# figures only; nothing is asserted.
#
#   bash bench/reader/every.sh               (after a Release build in build/:
#                                             records the simulator for SECONDS, default 300,
#                                             with one rotation half way)
#   HISTORY=/path/to/history/signals RUNS=5 bash bench/reader/every.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/best_of.sh

build=${BUILD_DIR:-build}
runs=${RUNS:-3}
seconds=${SECONDS_TO_RECORD:-300}
for f in "$build/tidescan" /usr/bin/time; do
  [ -x "$f" ] || { echo "missing $f: build first (cmake --build $build)" >&2; exit 1; }
done
export TIDEMARK_LOG=error

if [ -z "${HISTORY:-}" ]; then
  root=$PWD/$build/bench-data/every/root
  rm -rf "$root"
  echo "recording the simulator for $seconds s into $root ..."
  bash scripts/record.sh --seconds "$seconds" --rotate-after $((seconds / 2)) --build "$build" "$root"
  HISTORY=$root/history/signals
fi
export QELBOX_ROOT=${QELBOX_ROOT:-$(dirname "$(dirname "$HISTORY")")}
[ "$HISTORY" = "$QELBOX_ROOT/history/signals" ] || { echo "HISTORY must be ROOT/history/signals" >&2; exit 1; }
mkdir -p "$QELBOX_ROOT/log" 2>/dev/null || true

# The window: from the first record to the last, whole minutes.
first=$("$build/tidescan" --signals 2>/dev/null | sed -n 's/.*"first_t":\([0-9.]*\).*/\1/p' | sort -n | head -n 1)
last=$("$build/tidescan" --signals 2>/dev/null | sed -n 's/.*"last_t":\([0-9.]*\).*/\1/p' | sort -n | tail -n 1)
since=@$(awk -v t="$first" 'BEGIN { printf "%d", t - t % 60 }')
until=@$(awk -v t="$last" 'BEGIN { printf "%d", t - t % 60 + 60 }')
echo "window $since to $until, $("$build/tidescan" --signals 2>/dev/null | wc -l) signals"

names=(every whole)
declare -A cmds=([every]="$build/tidescan --every 1m --csv --since $since --until $until"
                 [whole]="$build/tidescan --whole-window --since $since --until $until")
declare -A wall cpu
best_of "$runs"
for n in "${names[@]}"; do
  printf '%-6s best wall %6.2f s  best CPU %6.2f s  (%s)\n' "$n" "${wall[$n]}" "${cpu[$n]}" "${cmds[$n]}"
done
awk -v a="${cpu[every]}" -v b="${cpu[whole]}" 'BEGIN { printf "every / whole-window CPU: %.2f\n", a / b }'
