#!/usr/bin/env bash
# History index benchmark, over the history of run.sh ($DATA_DIR, HOURS of
# the simulator's 30 signals, written once and kept):
#   - `tidetrend --index` on one core and on every core: seconds per day of
#     history, and how it scales;
#   - the index's size against the history's;
#   - the digest of the benchmark views with and without the index (equal);
#   - the first 1-hour, 24-hour, 7-day and 30-day view of a source just
#     made on the indexed history (serve_bench cold);
#   - COUNT (default 300) different wide views under --cache-mb 64
#     (serve_bench wide);
#   - `tidescan --at` 7 hours back with and without the index (the same state);
#   - `tidescan --last-change` over the whole history with and without the
#     index.
# Prints figures only.
#
#   bash bench/serve/index.sh          (after a Release build in build/)
#   BUILD_DIR=... DATA_DIR=... RUN_DIR=... HOURS=24 COUNT=300 bash bench/serve/index.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${BUILD_DIR:-build}
data=${DATA_DIR:-$build/bench-data/serve}
bench=$build/bench/serve/serve_bench
for p in "$bench" "$build/tidetrend" "$build/tidescan"; do
  [ -x "$p" ] || { echo "missing $p: build first" >&2; exit 1; }
done
if [ ! -s "$data/work_end" ]; then
  [ -z "$(ls -A "$data" 2>/dev/null)" ] || { echo "$data is incomplete: remove it" >&2; exit 1; }
  mkdir -p "$data"
  echo "writing ${HOURS:-24} hours of history into $data (several minutes) ..."
  "$bench" gen "$data" "${HOURS:-24}"
fi
data=$(cd "$data" && pwd)
work=${RUN_DIR:-$(cd "$build" && pwd)/bench-data/index-run}
rm -rf "$work" && mkdir -p "$work/root/log"
export QELBOX_ROOT=$work/root TIDEMARK_LOG=error
finished=("$data"/*.msgpack.xz)
history_bytes=$(cat "${finished[@]}" | wc -c)
echo "history: ${#finished[@]} finished files and a work file, $((history_bytes >> 20)) MB finished"

# The measurements run on a copy (the finished files linked, the work file
# copied: the server reads it as it grows); entries are kept per history
# directory, so the copy is what gets indexed.
copy=$work/history
mkdir -p "$copy"
for f in "${finished[@]}"; do ln -s "$f" "$copy/"; done
cp "$data"/*.msgpack_ "$data/work_end" "$copy/"

seconds() { /usr/bin/time -f '%e %U %S' "$@" 2>&1 >/dev/null | tail -1; }
one=$(seconds taskset -c 0 "$build/tidetrend" --index --index-dir "$work/idx1" "$copy"/*.msgpack.xz)
all=$(seconds "$build/tidetrend" --index --index-dir "$work/idx" "$copy"/*.msgpack.xz)
read -r w1 u1 s1 <<<"$one"
read -r w2 u2 s2 <<<"$all"
echo "tidetrend --index, one core: $w1 s ($u1 s user); every core ($(nproc)): $w2 s ($u2 s user);" \
  "speed-up $(awk -v a="$w1" -v b="$w2" 'BEGIN { printf "%.2f", a / b }')"
index_bytes=$(du -sb "$work/idx" | cut -f1)
echo "index: $((index_bytes >> 20)) MB for $((history_bytes >> 20)) MB of history" \
  "($(awk -v i="$index_bytes" -v h="$history_bytes" 'BEGIN { printf "%.1f", 100 * i / h }') %)"
echo "per finished file: index $((index_bytes / ${#finished[@]} >> 10)) kB; build $(awk -v a="$u1" -v n="${#finished[@]}" 'BEGIN { printf "%.1f", a / n }') CPU-s"


echo "digest without the index: $("$bench" digest "$copy" | tail -1)"
echo "digest with the index:    $(INDEX_DIR=$work/idx "$bench" digest "$copy" | tail -1)"
INDEX_DIR=$work/idx "$bench" cold "$copy"
INDEX_DIR=$work/idx CACHE_MB=64 "$bench" wide "$copy" "${COUNT:-300}"

# --at 7 hours back, with and without the index: the same state.
end=$(cat "$copy/work_end")
at=$(date -u -d "@$(awk -v e="$end" 'BEGIN { printf "%d", e - 7 * 3600 - 1000 }')" '+%Y-%m-%d %H:%M:%S')
for how in "--no-index" "--index-dir $work/idx"; do
  # shellcheck disable=SC2086 # $how is two words or one
  echo "tidescan --at $how: $(seconds "$build/tidescan" --at "$at" $how "$copy"/*.msgpack.xz) (wall, user, sys s)"
done
if cmp -s <("$build/tidescan" --at "$at" --no-index "$copy"/*.msgpack.xz) \
  <("$build/tidescan" --at "$at" --index-dir "$work/idx" "$copy"/*.msgpack.xz); then
  echo "tidescan --at: the same state with and without the index"
else
  echo "tidescan --at: the state DIFFERS with the index"
fi

# Over the finished files (a stopped recorder's history: the work file, when
# there is one, is read either way).
for how in "--no-index" "--index-dir $work/idx"; do
  # shellcheck disable=SC2086 # $how is two words or one
  echo "tidescan --last-change $how: $(seconds "$build/tidescan" --last-change $how "$copy"/*.msgpack.xz) (wall, user, sys s)"
done
