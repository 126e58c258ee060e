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
#   HISTORY=DIR INDEX=DIR bash bench/serve/first_views.sh   (another history, indexed in INDEX)
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=$PWD/${BUILD_DIR:-build}
history=${HISTORY:-$bin/bench-data/index-run/history}
index=${INDEX:-$bin/bench-data/index-run/idx}
[ -d "$index" ] && [ -s "$history/work_end" ] || { echo "run bench/serve/index.sh first" >&2; exit 1; }
end=$(cat "$history/work_end")
work=$(mktemp -d)
server=
finish() {
  [ -n "$server" ] && kill -TERM "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT
export QELBOX_ROOT=$work/root
mkdir -p "$QELBOX_ROOT/log"
. bench/serve/server.sh

ask() {  # PATH: "wall s, bytes" of one request as a browser makes it
  curl -sf -H 'Accept-Encoding: gzip, deflate, br' -o /dev/null -w '%{time_total} s, %{size_download} B' \
    "http://127.0.0.1:$port$1"
}
cpu_ms() { echo $(($(server_cpu_ticks) * 1000 / $(getconf CLK_TCK))); }

for window in 3600:1-hour 86400:24-hour 604800:7-day 2592000:30-day; do
  seconds=${window%%:*}
  # shellcheck disable=SC2046 # the names of the history's files
  start_server "$work/serve.log" --index-dir "$index" --log-level info \
    $(find "$history" -maxdepth 1 \( -name '*.msgpack.xz' -o -name '*.msgpack_' \) | sort)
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
