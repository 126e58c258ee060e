#!/usr/bin/env bash
# Writes HOURS of benchmark history into DIR as `serve_bench gen` does, in
# SLICES slices written side by side (one `serve_bench gen` each, GEN_END set
# so that each slice's finished files end where the next one's begin): a
# month of history in the time a slice takes, on a machine with cores to
# spare. The newest slice keeps its work file and work_end. Each slice's
# plant starts afresh (levels and values jump at a slice's first file).
# SIGNALS is passed on. Prints one line per slice written.
#
#   bash bench/serve/gen_slices.sh DIR HOURS [SLICES]   (SLICES default 6)
set -euo pipefail
cd "$(dirname "$0")/../.."

[ $# -ge 2 ] || { echo "usage: gen_slices.sh DIR HOURS [SLICES]" >&2; exit 2; }
dir=$1 hours=$2 slices=${3:-6}
bench=${BUILD_DIR:-build}/bench/serve/serve_bench
[ -x "$bench" ] || { echo "missing $bench: build first" >&2; exit 1; }
[ -z "$(ls -A "$dir" 2>/dev/null)" ] || { echo "$dir is not empty" >&2; exit 1; }
mkdir -p "$dir"
bench=$(cd "$(dirname "$bench")" && pwd)/serve_bench

scale=$(( ${SIGNALS:-30} / 30 ))
work_seconds=$(( 1200 / scale ))  # the newest minutes gen leaves as a work file
end=$(date +%s)
slice=$(awk -v h="$hours" -v n="$slices" 'BEGIN { printf "%d", h * 3600 / n }')
# gen writes finished files from END - hours - 600 s to END - work_seconds,
# so the slice before ends (its work file dropped) where this one begins.
pids=()
for ((k = 0; k < slices; k++)); do
  part=$dir/.slice$k
  mkdir -p "$part"
  slice_end=$(( end - k * (slice + 600 - work_seconds + 1) ))  # a second apart
  (GEN_END=$slice_end "$bench" gen "$part" "$(awk -v s="$slice" 'BEGIN { print s / 3600 }')" 2>/dev/null
   echo "slice $k written: $(ls "$part" | grep -c 'msgpack.xz$') finished files") &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
for ((k = 0; k < slices; k++)); do
  part=$dir/.slice$k
  mv "$part"/*.msgpack.xz "$dir/"
  if [ "$k" -eq 0 ]; then mv "$part"/*.msgpack_ "$part/work_end" "$dir/"; fi
  rm -rf "$part"
done
echo "$(ls "$dir" | grep -c 'msgpack.xz$') finished files and a work file in $dir"
