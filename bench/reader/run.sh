#!/usr/bin/env bash
# Reader benchmark: tidescan over a 1,000,000-record history file, against the
# floor of decompressing the same file with `xz -dc`, with standard output to
# /dev/null and to a pipe (`| cat >/dev/null`): wall and CPU time of each,
# the runs interleaved so that a change in the machine's load hits all alike;
# then the peak memory for that file and a ten times larger one. With
# BASELINE set to another tidescan binary (an older build), it is measured in
# the same runs. Prints figures only; nothing is asserted.
#
#   bash bench/reader/run.sh            (after a Release build in build/)
#   BUILD_DIR=... DATA_DIR=... RUNS=5 BASELINE=/tmp/tidescan.old bash bench/reader/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${BUILD_DIR:-build}
data=${DATA_DIR:-$build/bench-data/reader}
runs=${RUNS:-3}
line_writer=$build/bench/reader/line_writer
tidescan=$build/tidescan
for f in "$line_writer" "$tidescan" /usr/bin/time; do
  [ -x "$f" ] || { echo "missing $f: build first (cmake --build $build)" >&2; exit 1; }
done

source bench/reader/history_files.sh

# tidescan logs only to its own root here, and only errors to the terminal.
export QELBOX_ROOT=$data TIDEMARK_LOG=error
tfile=$(mktemp)
floor=$(mktemp)
trap 'rm -f "$tfile" "$floor"' EXIT
lines=$data/signals.1m.jsonl
if [ ! -s "$lines" ]; then "$tidescan" "$small" > "$lines.tmp" && mv "$lines.tmp" "$lines"; fi
printf '#!/bin/bash\nxz -dc "$1" > /dev/null &\n"%s" "%s"\nwait\n' "$line_writer" "$lines" > "$floor"
chmod +x "$floor"

# "wall user sys maxrss_kb" of one run of: $1 = sink ("null" or "pipe"), rest = command
once() {
  local sink=$1; shift
  if [ "$sink" = null ]; then
    /usr/bin/time -f "%e %U %S %M" -o "$tfile" "$@" > /dev/null
  else
    /usr/bin/time -f "%e %U %S %M" -o "$tfile" "$@" | cat > /dev/null
  fi
  tail -n 1 "$tfile"
}

progs=(tidescan xz floor)
declare -A cmds=([tidescan]="$tidescan" [xz]="xz -dc" [floor]="$floor")
if [ -n "${BASELINE:-}" ]; then progs+=(baseline); cmds[baseline]=$BASELINE; fi

records=$(wc -l < "$lines")
echo "input: $small, $(stat -L -c %s "$small") bytes, $records records; best of $runs runs"
declare -A wall cpu rss
for _ in $(seq "$runs"); do
  for sink in null pipe; do
    for prog in "${progs[@]}"; do
      read -r w u s m < <(once $sink ${cmds[$prog]} "$small")
      c=$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }')
      k=$prog.$sink
      if [ -z "${wall[$k]:-}" ] || awk -v a="$w" -v b="${wall[$k]}" 'BEGIN{exit !(a<b)}'; then wall[$k]=$w; fi
      if [ -z "${cpu[$k]:-}" ] || awk -v a="$c" -v b="${cpu[$k]}" 'BEGIN{exit !(a<b)}'; then cpu[$k]=$c; fi
      rss[$k]=$m
    done
  done
done

printf "%-28s %8s %8s %10s\n" "" "wall s" "CPU s" "peak RSS"
for sink in null pipe; do
  for prog in "${progs[@]}"; do
    k=$prog.$sink
    printf "%-28s %8s %8s %7d kB\n" "$prog > $( [ $sink = null ] && echo /dev/null || echo '| cat')" \
      "${wall[$k]}" "${cpu[$k]}" "${rss[$k]}"
  done
done
for sink in null pipe; do
  target=$( [ $sink = null ] && echo 1.3 || echo 1.5)
  awk -v t="${wall[tidescan.$sink]}" -v x="${wall[xz.$sink]}" -v tc="${cpu[tidescan.$sink]}" \
      -v xc="${cpu[xz.$sink]}" -v n="$records" -v s="$sink" -v g="$target" \
    -v f="${wall[floor.$sink]}" \
    'BEGIN { printf "stdout %-5s tidescan/xz: wall %.2f (target <= %s), CPU %.2f; %.0f records/s; " \
             "floor of one write per line beside xz/xz: wall %.2f\n", s, t / x, g, tc / xc, n / t, f / x }'
  if [ -n "${BASELINE:-}" ]; then
    awk -v t="${cpu[tidescan.$sink]}" -v b="${cpu[baseline.$sink]}" -v tw="${wall[tidescan.$sink]}" \
        -v bw="${wall[baseline.$sink]}" -v s="$sink" \
      'BEGIN { printf "stdout %-5s tidescan/baseline: wall %.2f, CPU %.2f (target <= 1.0)\n", s, tw / bw, t / b }'
  fi
done

read -r w u s m_small < <(once null "$tidescan" "$small")
read -r w u s m_large < <(once null "$tidescan" "$large")
echo "peak RSS: $m_small kB for 1x, $m_large kB for 10x (target: flat, under 16384 kB); 10x wall $w s"
