#!/usr/bin/env bash
# The first view of a server just started on an indexed history, asked as a
# browser asks it: for each of a 1-hour, 24-hour, 7-day and 30-day window
# ending at the history's end, a new `tidetrend --serve` on the history of
# index.sh (run that first: it writes the history and its index), then the
# page, /api/signals and /api/trend at 1500 points, with a browser's
# Accept-Encoding. Prints, per window, each request's wall time, the bytes
# on the wire, the server's CPU for the trend and from its start to the
# answer, the work file's first read included (/proc/PID/stat). Figures only.
#
#   bash bench/serve/first_views.sh          (after bench/serve/index.sh)
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=$PWD/${BUILD_DIR:-build}
run=$bin/bench-data/index-run
[ -d "$run/idx" ] && [ -s "$run/history/work_end" ] || { echo "run bench/serve/index.sh first" >&2; exit 1; }
end=$(cat "$run/history/work_end")
work=$(mktemp -d)
server=
finish() {
  [ -n "$server" ] && kill -TERM "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT
export QELBOX_ROOT=$work/root
mkdir -p "$QELBOX_ROOT/log"

ask() {  # PATH: "wall s, bytes" of one request as a browser makes it
  curl -sf -H 'Accept-Encoding: gzip, deflate, br' -o /dev/null -w '%{time_total} s, %{size_download} B' \
    "http://127.0.0.1:$port$1"
}
cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.0f", ($14 + $15) * 1000 / hz }' "/proc/$server/stat"; }

for window in 3600:1-hour 86400:24-hour 604800:7-day 2592000:30-day; do
  seconds=${window%%:*}
  "$bin/tidetrend" --serve --listen 127.0.0.1:0 --index-dir "$run/idx" --log-level info \
    "$run/history"/*.msgpack.xz "$run/history"/*.msgpack_ 2> "$work/serve.log" &
  server=$!
  port=
  for _ in $(seq 100); do
    port=$(grep -o 'serving on http://127.0.0.1:[0-9]*' "$work/serve.log" | grep -o '[0-9]*$' || true)
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "the server did not start:" >&2; cat "$work/serve.log" >&2; exit 1; }
  since=$(awk -v e="$end" -v s="$seconds" 'BEGIN { printf "%.3f", e - s }')
  page=$(ask /)
  signals=$(ask /api/signals)
  before=$(cpu_ms)
  trend=$(ask "/api/trend?since=$since&until=$end&points=1500")
  after=$(cpu_ms)
  echo "${window#*:} view, server just started: page $page; /api/signals $signals; /api/trend $trend," \
    "$((after - before)) ms of server CPU; server CPU since its start $after ms"
  kill -TERM "$server" && wait "$server" || true
  server=
done
