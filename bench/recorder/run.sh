#!/usr/bin/env bash
# The recorder beside the simulator with 2000 items (1000 noisy analog
# inputs, 1000 digital items) for SECONDS (default 60), then:
#   passes per second      from the records of IORSH_Counter, which the
#                          simulator changes faster than the recorder samples,
#                          so each pass writes one record of it
#   recorder CPU seconds per recorded second (all its threads)
#   xz -6 CPU seconds per recorded second, compressing the same bytes alone
#   their ratio, and the recorder's resident memory over time (peak and
#   samples: it must not grow)
#
# Usage: bench/recorder/run.sh [BUILD_DIR] [SECONDS]
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
seconds=${2:-60}
root=$(mktemp -d "${TMPDIR:-/tmp}/tidemark-bench-XXXXXX")
shm="tidemark-bench-$$"
sim_pid=""
rec_pid=""

cleanup() {
  [ -n "$rec_pid" ] && kill -KILL "$rec_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$root"
  rm -f "/dev/shm/$shm"
}
trap cleanup EXIT

export QELBOX_ROOT="$root" QELBOX_SHM_NAME="$shm"
unset TIDEMARK_LOG

"$build/tidesim" init --analog-inputs 1000 --analog-outputs 0 --digital 1000 --memsh 0 \
  --strings 0 >/dev/null
"$build/tidesim" run --rate 1000 --seed 1 >"$root/sim.out" 2>"$root/sim.err" &
sim_pid=$!
until grep -q publishing "$root/sim.out" 2>/dev/null; do sleep 0.1; done

# GNU time reports the recorder's CPU time (all its threads, closing
# included) once it has ended; the recorder is its only child.
(cd "$root" && exec /usr/bin/time -f "%U %S" -o "$root/tidemark.times" "$build/tidemark" \
  2>"$root/tidemark.err") &
time_pid=$!
until rec_pid=$(pgrep -P "$time_pid"); do sleep 0.05; done
until grep -q open_and_init_files "$root/log/tidemark.log" 2>/dev/null; do sleep 0.1; done

rss() { awk '/^VmRSS/ {print $2}' "/proc/$rec_pid/status"; }
samples=""
step=$(( seconds / 6 > 0 ? seconds / 6 : 1 ))
elapsed=0
while [ "$elapsed" -lt "$seconds" ]; do
  nap=$(( seconds - elapsed < step ? seconds - elapsed : step ))
  sleep "$nap"
  elapsed=$(( elapsed + nap ))
  samples="$samples ${elapsed}s:$(rss)kB"
done

peak=$(awk '/^VmHWM/ {print $2}' "/proc/$rec_pid/status")
kill -INT "$rec_pid"
wait "$time_pid"
rec_pid=""
rec_cpu=$(awk '{ print $1 + $2 }' "$root/tidemark.times")
behind=$(grep -c "bytes behind, waiting" "$root/log/tidemark.log" || true)

finished=$(ls "$root"/history/signals/*.msgpack.xz)
[ "$(echo "$finished" | wc -l)" -eq 1 ] || { echo "expected one finished file" >&2; exit 1; }
xz -dc "$finished" >"$root/work.bin"

TIMEFORMAT="%U %S"
xz_cpu=$( { time xz -6 -T1 -c "$root/work.bin" >/dev/null; } 2>&1 )

python3 - "$root/work.bin" "$rec_cpu" "$xz_cpu" "$peak" "$samples" "$(wc -c <"$finished")" \
  "$behind" <<'PY'
import struct, sys
work, rec_cpu, xz_cpu, peak, samples, xz_size, behind = sys.argv[1:]
data = open(work, "rb").read()
# The header record begins the file, the footer ends it; both end their
# first float64 field "t" as written (0xCB + 8 bytes big-endian).
t_open = struct.unpack(">d", data[16:24])[0]
t_close = struct.unpack(">d", data[-8:])[0]
seconds = t_close - t_open
# One IORSH_Counter record per pass, plus its key in the header.
passes = data.count(b"IORSH_Counter") - 1 - 1  # the forced record at open counts the first pass
rec_cpu = float(rec_cpu)
xu, xs = (float(x) for x in xz_cpu.split())
print(f"recorded seconds             {seconds:.1f}")
print(f"passes per second            {passes / seconds:.1f}   (target >= 97)")
print(f"bytes recorded per second    {len(data) / seconds / 1e6:.3f} MB (xz: {int(xz_size) / seconds / 1e3:.1f} kB)")
print(f"recorder CPU s per second    {rec_cpu / seconds:.3f}")
print(f"xz -6 CPU s per second       {(xu + xs) / seconds:.3f}   (the floor)")
print(f"ratio                        {rec_cpu / (xu + xs):.2f}   (target <= 1.5)")
print(f"recorder peak RSS            {int(peak) / 1024:.1f} MB")
print(f"recorder RSS over time      {samples}")
print(f"waits for the xz thread      {behind}")
PY
