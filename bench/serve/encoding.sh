#!/usr/bin/env bash
# What compression costs `tidetrend --serve`: the server's CPU per request
# (user + system time from /proc/PID/stat, over REPEAT requests of each) for
# the same request without and with a browser's Accept-Encoding
# ("gzip, deflate, br"), for four views of a real recording: the whole
# recording (a finished file and the file being written), 20 s inside the
# finished file, the last 10 minutes as a following tab asks for them, and
# 10 minutes inside the finished file (finer than a second per point, so
# drawn from the records). The simulator and the recorder run for MINUTES
# (default 11) under a root of their own, then the recorder starts its next
# file and records 30 s more. Prints figures only: ms of CPU per request and
# the bytes of each answer.
#
#   bash bench/serve/encoding.sh                 (after a Release build in build/)
#   MINUTES=2 REPEAT=5 bash bench/serve/encoding.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=$PWD/${BUILD_DIR:-build}
repeat=${REPEAT:-10}
work=$(mktemp -d)
pids=()
finish() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  rm -f "/dev/shm/$QELBOX_SHM_NAME"
  rm -rf "$work"
}
trap finish EXIT

export QELBOX_ROOT=$work/root QELBOX_SHM_NAME=tidemark-encoding-bench-$$
mkdir -p "$QELBOX_ROOT"
bash scripts/record.sh --build "$bin" "$QELBOX_ROOT" &  # until stopped (SIGTERM)
pids+=($!)
start=$(date +%s.%N)
echo "recording for ${MINUTES:-11} minutes, then 30 s into the next file ..."
sleep $((${MINUTES:-11} * 60))
rotated=$(date +%s.%N)
touch "$QELBOX_ROOT/rotate"
sleep 30

. bench/serve/server.sh
start_server "$work/serve.log" --log-level info
pids+=("$server")
base="http://127.0.0.1:$port"
curl -sf "$base/api/signals" -o /dev/null   # the work file read once

hz=$(getconf CLK_TCK)

# measure NAME PATH: CPU per request and answer bytes, plain and as a browser asks.
measure() {
  local name=$1 path=$2 line="$1:"
  for accept in "" "gzip, deflate, br"; do
    local headers=()
    [ -n "$accept" ] && headers=(-H "Accept-Encoding: $accept")
    curl -sf "${headers[@]}" "$base$path" -o "$work/answer"   # warm: summaries made, files cached
    local before after
    before=$(server_cpu_ticks)
    for _ in $(seq "$repeat"); do curl -sf "${headers[@]}" "$base$path" -o "$work/answer"; done
    after=$(server_cpu_ticks)
    line+=$(printf " %s %.1f ms CPU/request, %d bytes;" "${accept:-plain}" \
            "$(echo "($after - $before) * 1000 / $hz / $repeat" | bc -l)" "$(stat -c %s "$work/answer")")
  done
  echo "$line"
}

now=$(date +%s.%N)
measure "whole recording, 1500 points" "/api/trend?since=$start&until=$now&points=1500"
measure "20 s inside the finished file" \
  "/api/trend?since=$(echo "$rotated - 40" | bc)&until=$(echo "$rotated - 20" | bc)&points=1500"
measure "last 10 minutes, following" \
  "/api/trend?since=$(echo "$now - 600" | bc)&until=$now&points=1500"
if [ "${MINUTES:-11}" -ge 11 ]; then
  measure "10 minutes inside the finished file" \
    "/api/trend?since=$(echo "$rotated - 630" | bc)&until=$(echo "$rotated - 30" | bc)&points=1500"
fi
measure "the page" "/"
