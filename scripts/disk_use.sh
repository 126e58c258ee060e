#!/usr/bin/env bash
# Disk use of the history per day (not part of scripts/test.sh): for a few
# signal counts, tidesim publishes at its default rate and tidemark records
# for SECONDS; the finished history file's size is scaled to a day. Prints
# one line per signal count. The README's figures come from here. On a
# machine whose cores cannot compress as fast as the largest set records, the
# recorder waits for its xz writer (it says so) and the figure is too low.
#
# Usage: scripts/disk_use.sh [SECONDS] [BUILD_DIR]      (SECONDS defaults to 60)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=$(realpath "${2:-build}")
cmake --build "$build" --target tidemark tidesim tidescan > /dev/null
tmp=$(mktemp -d)
shm=tidemark-disk-use-$$
trap 'kill $(jobs -p) 2>/dev/null || true; rm -f /dev/shm/$shm; rm -rf "$tmp"' EXIT

# label | tidesim init options
sets="about 30 signals|
about 300 signals|--analog-inputs 100 --analog-outputs 50 --digital 100 --memsh 50 --strings 2
about 3000 signals|--analog-inputs 1000 --analog-outputs 500 --digital 1000 --memsh 500 --strings 2"
while IFS='|' read -r label options; do
  root=$tmp/root
  rm -rf "$root" && mkdir -p "$root/log" "$root/work"
  export QELBOX_ROOT=$root QELBOX_SHM_NAME=$shm
  # shellcheck disable=SC2086
  "$build/tidesim" init $options 2> /dev/null > /dev/null
  "$build/tidesim" run 2> /dev/null > /dev/null &
  sim=$!
  sleep 1
  (cd "$root/work" && exec "$build/tidemark" --log-level warn) &
  rec=$!
  sleep "$seconds"
  kill -TERM "$rec" && wait "$rec"
  kill -INT "$sim" && wait "$sim" || true
  rm -f "/dev/shm/$shm"
  # A file rotated at 100 MB has a successor: all of them count.
  bytes=$(find "$root/history/signals" -name 'signals.*.msgpack.xz' -printf '%s\n' | awk '{ s += $1 } END { print s }')
  first=$(find "$root/history/signals" -name 'signals.*.msgpack.xz' | sort | head -n 1)
  "$build/tidescan" "$first" 2> /dev/null > "$tmp/records"
  signals=$(head -n 1 "$tmp/records" | sed -n 's/.*"keys":\[\([^]]*\)\].*/\1/p' | tr ',' '\n' | grep -c .)
  awk -v l="$label" -v n="$signals" -v b="$bytes" -v s="$seconds" \
    'BEGIN { printf "%s (%d recorded): %d bytes in %d s, %.2f GB a day\n", l, n, b, s, b / s * 86400 / 1e9 }'
done <<< "$sets"
