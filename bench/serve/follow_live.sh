#!/usr/bin/env bash
# The follow refresh of `tidetrend --serve` over a real recording: the
# simulator and the recorder run for MINUTES (default 11) under a root of
# their own, or ROOT names one where they already run; then the server is
# asked for the last 10 minutes at 1500 points once a second, COUNT times
# (default 20), while the recording goes on, with a browser's
# Accept-Encoding. Prints the server's time per refresh (from its own log:
# median and max), its CPU per refresh (/proc/PID/stat), the records and the
# size of the answer. Figures only.
#
#   bash bench/serve/follow_live.sh                 (after a Release build in build/)
#   ROOT=/tmp/live/root COUNT=30 bash bench/serve/follow_live.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=$PWD/${BUILD_DIR:-build}
count=${COUNT:-20}
work=$(mktemp -d)
pids=()
finish() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  [ -n "${QELBOX_SHM_NAME:-}" ] && rm -f "/dev/shm/$QELBOX_SHM_NAME"
  rm -rf "$work"
}
trap finish EXIT

if [ -n "${ROOT:-}" ]; then
  export QELBOX_ROOT=$ROOT
else
  export QELBOX_ROOT=$work/root QELBOX_SHM_NAME=tidemark-follow-bench-$$
  mkdir -p "$QELBOX_ROOT"
  bash scripts/record.sh --build "$bin" "$QELBOX_ROOT" &  # until stopped (SIGTERM)
  pids+=($!)
  echo "recording for ${MINUTES:-11} minutes ..."
  sleep $((${MINUTES:-11} * 60))
fi

. bench/serve/server.sh
TIDEMARK_LOG=debug start_server "$work/serve.log" --log-level debug
pids+=("$server")

curl -sf "http://127.0.0.1:$port/api/signals" -o /dev/null   # the work file read once
cpu_before=$(server_cpu_ticks)
for _ in $(seq "$count"); do
  now=$(date +%s.%N)
  since=$(echo "$now - 600" | bc)
  curl -sf --compressed -H 'Accept-Encoding: gzip, deflate, br' \
    "http://127.0.0.1:$port/api/trend?since=$since&until=$now&points=1500" -o "$work/answer.json"
  sleep 1
done
echo "server CPU per refresh: $(echo "($(server_cpu_ticks) - $cpu_before) * 1000 / $(getconf CLK_TCK) / $count" | bc -l | xargs printf '%.1f') ms"
python3 - "$work/serve.log" "$work/answer.json" <<'PY'
import json, re, statistics, sys
ms = [float(m) for m in re.findall(r'GET "/api/trend[^"]*".*?\(\d+ bytes, ([0-9.]+) ms\)', open(sys.argv[1]).read())]
a = json.load(open(sys.argv[2]))
t = a.get("trend", a)
print(f"follow refresh (last 10 min, 1500 points): median {statistics.median(ms):.1f} ms, max {max(ms):.1f} ms over {len(ms)}")
print(f"last answer: {t.get('records')} records, {sum(1 for s in t.get('signals', []) if 'spans' in s)} of {len(t.get('signals', []))} signals as spans, {len(open(sys.argv[2], 'rb').read())} bytes")
PY
