#!/usr/bin/env bash
# Times the start-up repair of a 100 MB unfinished file against its floor,
# xz -6 compressing the same bytes on one thread, and compares the repair's
# peak RSS for 100 MB, 30 MB and 10 MB files (it must not depend on the size:
# the xz encoder's own memory and the bounded hand-over to its thread).
#   bash bench/recovery/run.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
cmake --build "$build" --target recovery_bench >/dev/null
bench="$build/bench/recovery/recovery_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

measure() {  # prints "wall user sys maxrss_kib" of a command
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" ||
    { cat "$work/err" >&2; exit 1; }
  cat "$work/time"
}

repair() {  # size -> "wall user sys maxrss"
  local dir="$work/history-$1"
  mkdir -p "$dir"
  "$bench" make "$dir/signals.20240201000000.msgpack_" "$1"
  [ "$1" = 100000000 ] && cp "$dir/signals.20240201000000.msgpack_" "$work/bytes-$1"
  measure "$bench" repair "$dir"
}

read -r r_wall r_user r_sys r_rss < <(repair 100000000)
read -r x_wall x_user x_sys x_rss < <(measure xz -6 -T1 -c "$work/bytes-100000000")
read -r _ _ _ mid_rss < <(repair 30000000)
read -r _ _ _ small_rss < <(repair 10000000)

echo "recovery of a 100 MB unfinished file ($(nproc) cores)"
printf '  repair : %7.2f s wall, %7.2f s CPU, peak RSS %6d KiB\n' "$r_wall" "$(echo "$r_user + $r_sys" | bc)" "$r_rss"
printf '  xz -6  : %7.2f s wall, %7.2f s CPU, peak RSS %6d KiB  (xz -6 -T1 -c, the floor)\n' "$x_wall" "$(echo "$x_user + $x_sys" | bc)" "$x_rss"
printf '  ratio  : %7.3f wall, %7.3f CPU  (target <= 1.15)\n' \
  "$(echo "scale=3; $r_wall / $x_wall" | bc)" "$(echo "scale=3; ($r_user + $r_sys) / ($x_user + $x_sys)" | bc)"
printf '  peak RSS of the repair: %d KiB for 100 MB, %d KiB for 30 MB, %d KiB for 10 MB\n' \
  "$r_rss" "$mid_rss" "$small_rss"
