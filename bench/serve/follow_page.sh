#!/usr/bin/env bash
# What `tidetrend --serve` costs the recording machine, measured from the
# server's own CPU time (/proc/PID/stat, user + system) over a real
# recording: the simulator and the recorder run for MINUTES (default 11),
# with one rotation half way, under a root of their own (or ROOT names a
# root where they already run and the first file is finished).
#   - Views asked the way a browser asks (Accept-Encoding: gzip, deflate,
#     br) and without it, each three times: the whole history, 20 s and
#     4 min inside the first file (finished) (finer than a second per point: read
#     from the records, kept in memory once answered), and the last 10
#     minutes that a following tab asks for every second.
#   - TABS (default "1 5") headless Chromium tabs of the real page following
#     "last 10 minutes" (its own refresh), the server's CPU share of one core
#     over SECONDS_MEASURED (default 60) after 15 s of settling. With
#     ENCODING=identity the tabs ask for answers without compression (a
#     DevTools header override): what the page itself costs the server.
# VIEWS=0 leaves the views out. Figures only.
#
#   bash bench/serve/follow_page.sh            (after a Release build in build/)
#   ROOT=/tmp/live/root TABS=1 bash bench/serve/follow_page.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=$PWD/${BUILD_DIR:-build}
driver=$PWD/tests/tidetrend/page_driver.py
seconds=${SECONDS_MEASURED:-60}
work=$(mktemp -d)
pids=()
finish() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  [ -n "${QELBOX_SHM_NAME:-}" ] && [ -z "${ROOT:-}" ] && rm -f "/dev/shm/$QELBOX_SHM_NAME"
  rm -rf "$work"
}
trap finish EXIT

if [ -n "${ROOT:-}" ]; then
  export QELBOX_ROOT=$ROOT
else
  export QELBOX_ROOT=$work/root QELBOX_SHM_NAME=tidemark-page-bench-$$
  mkdir -p "$QELBOX_ROOT/log"
  bash scripts/record.sh --build "$bin" "$QELBOX_ROOT" &  # until stopped (SIGTERM)
  pids+=($!)
  half=$((${MINUTES:-11} * 30))
  echo "recording for ${MINUTES:-11} minutes, rotating after $half s ..."
  sleep "$half"
  touch "$QELBOX_ROOT/rotate"
  sleep "$half"
fi

. bench/serve/server.sh
start_server "$work/serve.log"
pids+=("$server")
url=http://127.0.0.1:$port/
tck=$(getconf CLK_TCK)
ms() { echo "($2 - $1) * 1000 / $tck" | bc; }
sleep 20  # the warming thread summarises the finished file first

read -r first last < <(curl -sf "${url}api/signals" |
  python3 -c 'import json, sys; c = json.load(sys.stdin); print(c["first"], c["last"])')
declare -A views=(
  [whole]="since=$(echo "$first - 1" | bc)&until=$(echo "$last + 1" | bc)&points=1500"
  [20s-in-finished]="since=$(echo "$first + 60" | bc)&until=$(echo "$first + 80" | bc)&points=1500"
  [4min-in-finished]="since=$(echo "$first + 30" | bc)&until=$(echo "$first + 270" | bc)&points=1500"
)
[ "${VIEWS:-1}" = 0 ] || {
echo "server CPU per request, ms (first, second, third time), plain | with Accept-Encoding: gzip, deflate, br:"
for name in whole 20s-in-finished 4min-in-finished last-10-min; do
  for enc in plain browser; do
    out=""
    for _ in 1 2 3; do
      q=${views[$name]:-}
      if [ "$name" = last-10-min ]; then
        now=$(date +%s.%N)
        q="since=$(echo "$now - 600" | bc)&until=$now&points=1500"
      fi
      if [ "$name" != last-10-min ] && [ "$enc" = browser ]; then
        q="$q&key=*"  # another view than the plain one: not answered from memory for that reason
      fi
      a=$(server_cpu_ticks)
      if [ "$enc" = browser ]; then
        curl -sf -H 'Accept-Encoding: gzip, deflate, br' "${url}api/trend?$q" -o "$work/answer"
      else
        curl -sf "${url}api/trend?$q" -o "$work/answer"
      fi
      b=$(server_cpu_ticks)
      out="$out $(ms "$a" "$b")"
    done
    printf '  %-18s %-8s%s  (%s bytes)\n' "$name" "$enc" "$out" "$(stat -c %s "$work/answer")"
  done
done
}

for tabs in ${TABS:-1 5}; do
  drivers=()
  for i in $(seq "$tabs"); do
    mkdir -p "$work/profile$i"
    header=""
    if [ -n "${ENCODING:-}" ]; then
      header="{\"cdp\": \"Network.enable\"}, {\"cdp\": \"Network.setExtraHTTPHeaders\", \"params\": {\"headers\":
        {\"Accept-Encoding\": \"$ENCODING\"}}}, {\"navigate\": \"${url}#last=600\"},"
    fi
    echo "[{\"size\": [1600, 1000]}, $header {\"sleep\": $((seconds + 20))}]" > "$work/steps$i.json"
    python3 "$driver" /usr/bin/chromium "$work/profile$i" "${url}#last=600" "$work/steps$i.json" > /dev/null &
    drivers+=($!)
  done
  sleep 15
  a=$(server_cpu_ticks)
  sleep "$seconds"
  b=$(server_cpu_ticks)
  wait "${drivers[@]}" || true
  used=$(ms "$a" "$b")
  echo "$tabs tab(s) following the last 10 minutes${ENCODING:+ (Accept-Encoding: $ENCODING)}: server $used ms CPU in $seconds s =" \
       "$(echo "scale=1; $used / $seconds / 10" | bc) % of one core"
done
