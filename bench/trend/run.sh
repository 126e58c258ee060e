#!/usr/bin/env bash
# Trend benchmark: tidetrend over the 1,000,000-record history file of
# bench/reader against tidescan to /dev/null on the same file (target:
# tidetrend no slower, as it writes no JSON per record); peak memory for
# that file and for the ten times larger one (target: flat, as the trend
# keeps signals x points, never the records); and the size of the page.
# Prints figures only; nothing is asserted.
#
#   bash bench/trend/run.sh            (after a Release build in build/)
#   BUILD_DIR=... DATA_DIR=... RUNS=5 bash bench/trend/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${BUILD_DIR:-build}
data=${DATA_DIR:-$build/bench-data/reader}  # shared with bench/reader
runs=${RUNS:-3}
tidescan=$build/tidescan
tidetrend=$build/tidetrend
for f in "$tidescan" "$tidetrend" /usr/bin/time; do
  [ -x "$f" ] || { echo "missing $f: build first (cmake --build $build)" >&2; exit 1; }
done

source bench/reader/history_files.sh

export QELBOX_ROOT=$data TIDEMARK_LOG=error
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# best "wall user sys maxrss_kb" of $runs runs of the command
measure() {
  local best=""
  for _ in $(seq "$runs"); do
    /usr/bin/time -f "%e %U %S %M" -o "$out/time" "$@" > /dev/null
    local cur; cur=$(tail -n 1 "$out/time")
    if [ -z "$best" ] || awk -v a="${cur%% *}" -v b="${best%% *}" 'BEGIN{exit !(a<b)}'; then best=$cur; fi
  done
  echo "$best"
}

echo "input: $small, $(stat -L -c %s "$small") bytes"
printf "%-36s %8s %8s %8s %10s\n" "" "wall s" "user s" "sys s" "peak RSS"
read -r ws us ss ms < <(measure "$tidescan" "$small")
printf "%-36s %8s %8s %8s %7d kB\n" "tidescan > /dev/null" "$ws" "$us" "$ss" "$ms"
read -r wt ut st mt < <(measure "$tidetrend" "$small" -o "$out/1m.html")
printf "%-36s %8s %8s %8s %7d kB\n" "tidetrend (points 2000)" "$wt" "$ut" "$st" "$mt"
awk -v t="$wt" -v s="$ws" 'BEGIN { printf "ratio tidetrend/tidescan wall: %.2f (target <= 1.0)\n", t / s }'
echo "page: $(stat -c %s "$out/1m.html") bytes for 300 signals"

read -r wl ul sl ml < <(runs=1 measure "$tidetrend" "$large" -o "$out/10m.html")
echo "peak RSS tidetrend: $mt kB for 1x, $ml kB for 10x (target: flat); 10x wall $wl s," \
     "page $(stat -c %s "$out/10m.html") bytes"
