#!/usr/bin/env bash
# Times the start-up repair of a 100 MB unfinished file against its floor,
# xz -6 compressing the same bytes on one thread, and compares the repair's
# peak RSS for 100 MB, 30 MB and 10 MB files (it must not depend on the size:
# it is the xz encoder's own memory plus the bounded hand-over to its thread).
# The machine is shared, so the 100 MB runs alternate and the best of ROUNDS
# counts.
#   bash bench/recovery/run.sh [BUILD_DIR]     (default: build; ROUNDS=2)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
rounds=${ROUNDS:-2}
cmake --build "$build" --target recovery_bench >/dev/null
bench="$build/bench/recovery/recovery_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
name=signals.20240201000000.msgpack_

measure() {  # prints "wall cpu maxrss_kib" of a command
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" ||
    { cat "$work/err" >&2; exit 1; }
  read -r wall user sys rss <"$work/time"
  echo "$wall $(echo "$user + $sys" | bc) $rss"
}

repair() {  # size -> "wall cpu maxrss"
  local dir="$work/history"
  rm -rf "$dir" && mkdir -p "$dir"
  cp "$work/bytes-$1" "$dir/$name"
  measure "$bench" repair "$dir"
}

min() { echo "if ($1 < $2) $1 else $2" | bc; }

for size in 100000000 30000000 10000000; do
  "$bench" make "$work/bytes-$size" "$size"
done

r_wall=999999 r_cpu=999999 x_wall=999999 x_cpu=999999
for _ in $(seq "$rounds"); do
  read -r wall cpu r_rss < <(repair 100000000)
  r_wall=$(min "$wall" "$r_wall") r_cpu=$(min "$cpu" "$r_cpu")
  read -r wall cpu x_rss < <(measure xz -6 -T1 -c "$work/bytes-100000000")
  x_wall=$(min "$wall" "$x_wall") x_cpu=$(min "$cpu" "$x_cpu")
done
read -r _ _ mid_rss < <(repair 30000000)
read -r _ _ small_rss < <(repair 10000000)

echo "recovery of a 100 MB unfinished file (best of $rounds; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"
printf '  repair : %7.2f s wall, %7.2f s CPU, peak RSS %6d KiB\n' "$r_wall" "$r_cpu" "$r_rss"
printf '  xz -6  : %7.2f s wall, %7.2f s CPU, peak RSS %6d KiB  (xz -6 -T1 -c, the floor)\n' \
  "$x_wall" "$x_cpu" "$x_rss"
printf '  ratio  : %7.3f wall, %7.3f CPU  (target <= 1.15)\n' \
  "$(echo "scale=3; $r_wall / $x_wall" | bc)" "$(echo "scale=3; $r_cpu / $x_cpu" | bc)"
printf '  peak RSS of the repair: %d KiB for 100 MB, %d KiB for 30 MB, %d KiB for 10 MB\n' \
  "$r_rss" "$mid_rss" "$small_rss"
