#!/usr/bin/env bash
# Starts a demo recording: the simulator (tidesim) publishes signals into a
# shared-memory region of its own and tidemark records them under ROOT
# (ROOT/history/signals; the programs' standard error in ROOT/log). ROOT is
# made when missing; what is in it stays.
#
#   scripts/record.sh [--seconds N] [--rotate-after N] [--build DIR] ROOT [-- TIDESIM_INIT_OPTIONS...]
#
# With --seconds it records for N seconds, stops both programs and returns:
# status 0 when the recorder ended cleanly, 1 (with its output) when it did
# not. Without, it records until it is stopped with SIGTERM, SIGINT or
# SIGHUP (a script that runs it in the background stops it with
# `kill -TERM`: a background job of a script ignores SIGINT), then stops
# both the same way. --rotate-after N touches the "rotate" control file once,
# N seconds after the recorder started. The region is named by
# QELBOX_SHM_NAME when set (else one of this process's own) and removed at
# the end. The build directory defaults to ./build.
set -euo pipefail

usage() {
  echo "usage: $0 [--seconds N] [--rotate-after N] [--build DIR] ROOT [-- TIDESIM_INIT_OPTIONS...]" >&2
  exit 2
}

seconds=""
rotate_after=""
build=build
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) [ $# -ge 2 ] || usage; seconds=$2; shift 2 ;;
    --rotate-after) [ $# -ge 2 ] || usage; rotate_after=$2; shift 2 ;;
    --build) [ $# -ge 2 ] || usage; build=$2; shift 2 ;;
    --) usage ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || usage
root=$1
shift
if [ $# -gt 0 ]; then
  [ "$1" = -- ] || usage
  shift
fi
for n in $seconds $rotate_after; do
  [[ $n =~ ^[0-9]+$ ]] || { echo "$0: not a number of seconds: $n" >&2; exit 2; }
done

bin=$(realpath "$build")
for f in "$bin/tidesim" "$bin/tidemark"; do
  [ -x "$f" ] || { echo "$0: missing $f: build first (cmake --build $build)" >&2; exit 1; }
done
mkdir -p "$root/log"
root=$(realpath "$root")
export QELBOX_ROOT=$root
export QELBOX_SHM_NAME=${QELBOX_SHM_NAME:-tidemark-record-$$}

sim=""
rec=""
# Stops what still runs: the recorder first, so that it closes its file.
finish() {
  for pid in $rec $sim; do
    if kill -0 "$pid" 2>/dev/null; then kill -INT "$pid"; wait "$pid" || true; fi
  done
  rm -f "/dev/shm/$QELBOX_SHM_NAME"
}
trap finish EXIT

alive_or_die() {  # name pid stderr-file
  if ! kill -0 "$2" 2>/dev/null; then
    echo "$0: $1 ended early; its output:" >&2
    cat "$3" >&2
    exit 1
  fi
}

# Sleeps N seconds in the background, so that a trapped signal ends the wait.
pause() {
  sleep "$1" &
  local p=$!
  wait "$p" || true
  kill "$p" 2>/dev/null || true
}

stop_requested=""
trap 'stop_requested=1' TERM INT HUP

"$bin/tidesim" init "$@" > /dev/null
"$bin/tidesim" run 2> "$root/log/tidesim.stderr" &
sim=$!
pause 1
[ -z "$stop_requested" ] || exit 0
alive_or_die tidesim "$sim" "$root/log/tidesim.stderr"
(cd "$root" && exec "$bin/tidemark") 2> "$root/log/tidemark.stderr" &
rec=$!

if [ -n "$rotate_after" ]; then
  pause "$rotate_after"
  [ -n "$stop_requested" ] || { alive_or_die tidemark "$rec" "$root/log/tidemark.stderr"; touch "$root/rotate"; }
fi
if [ -n "$seconds" ]; then
  [ -n "$stop_requested" ] || pause $((seconds - ${rotate_after:-0} > 0 ? seconds - ${rotate_after:-0} : 0))
else
  while [ -z "$stop_requested" ] && kill -0 "$rec" 2>/dev/null; do pause 1; done
fi
alive_or_die tidemark "$rec" "$root/log/tidemark.stderr"

kill -INT "$rec"
status=0
wait "$rec" || status=$?
rec=""
if [ "$status" -ne 0 ]; then
  echo "$0: tidemark ended with status $status; its output:" >&2
  cat "$root/log/tidemark.stderr" >&2
  exit 1
fi
