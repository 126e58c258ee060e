#!/usr/bin/env bash
# Reader benchmark: tidescan over a 1,000,000-record history file, against the
# floor of decompressing the same file with `xz -dc`, with standard output to
# /dev/null and to a pipe; then the peak memory for a ten times larger file.
# Prints figures only; nothing is asserted.
#
#   bash bench/reader/run.sh            (after a Release build in build/)
#   BUILD_DIR=... DATA_DIR=... RUNS=5 bash bench/reader/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${BUILD_DIR:-build}
data=${DATA_DIR:-$build/bench-data/reader}
runs=${RUNS:-3}
gen=$build/bench/reader/reader_gen
tidescan=$build/tidescan
for f in "$gen" "$tidescan" /usr/bin/time; do
  [ -x "$f" ] || { echo "missing $f: build first (cmake --build $build)" >&2; exit 1; }
done

mkdir -p "$data/log"
small=$data/signals.1m.msgpack.xz
large=$data/signals.10m.msgpack.xz
if [ ! -s "$small" ]; then echo "writing $small ..."; "$gen" "$small.tmp" 1000000 && mv "$small.tmp" "$small"; fi
if [ ! -s "$large" ]; then echo "writing $large (a minute or two) ..."; "$gen" --fast "$large.tmp" 10000000 && mv "$large.tmp" "$large"; fi

# tidescan logs only to its own root here, and only errors to the terminal.
export QELBOX_ROOT=$data TIDEMARK_LOG=error
tfile=$(mktemp)
trap 'rm -f "$tfile"' EXIT

# best "wall user sys maxrss_kb" of $runs runs of: $1 = sink ("null" or "pipe"), rest = command
measure() {
  local sink=$1; shift
  local best=""
  for _ in $(seq "$runs"); do
    if [ "$sink" = null ]; then
      /usr/bin/time -f "%e %U %S %M" -o "$tfile" "$@" > /dev/null
    else
      /usr/bin/time -f "%e %U %S %M" -o "$tfile" "$@" | cat > /dev/null
    fi
    local cur; cur=$(tail -n 1 "$tfile")
    if [ -z "$best" ] || awk -v a="${cur%% *}" -v b="${best%% *}" 'BEGIN{exit !(a<b)}'; then best=$cur; fi
  done
  echo "$best"
}

records=$("$tidescan" "$small" | wc -l)
echo "input: $small, $(stat -c %s "$small") bytes, $records records"
printf "%-28s %8s %8s %8s %10s\n" "" "wall s" "user s" "sys s" "peak RSS"
declare -A wall cpu
for sink in null pipe; do
  for prog in tidescan xz; do
    if [ $prog = tidescan ]; then cmd=("$tidescan" "$small"); else cmd=(xz -dc "$small"); fi
    read -r w u s m < <(measure $sink "${cmd[@]}")
    wall[$prog.$sink]=$w
    cpu[$prog.$sink]=$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }')
    printf "%-28s %8s %8s %8s %7d kB\n" "$prog > $( [ $sink = null ] && echo /dev/null || echo '| cat')" "$w" "$u" "$s" "$m"
  done
done
for sink in null pipe; do
  awk -v t="${wall[tidescan.$sink]}" -v x="${wall[xz.$sink]}" -v tc="${cpu[tidescan.$sink]}" \
      -v xc="${cpu[xz.$sink]}" -v n="$records" -v s="$sink" \
    'BEGIN { printf "stdout %-5s ratio tidescan/xz: wall %.2f, CPU %.2f (target <= 2.0); %.0f records/s\n",
             s, t / x, tc / xc, n / t }'
done

read -r w u s m_small < <(runs=1 measure null "$tidescan" "$small")
read -r w u s m_large < <(runs=1 measure null "$tidescan" "$large")
echo "peak RSS: $m_small kB for 1x, $m_large kB for 10x (target: the same, under 16384 kB); 10x wall $w s"
