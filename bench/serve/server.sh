# Sourced by the benchmarks that ask a trend server: starts one and finds its
# port, and reads its CPU time. Needs $bin (the build directory).

# start_server LOG ARG...: `tidetrend --serve --listen 127.0.0.1:0 ARG...` in
# the background, its standard error into LOG; sets `server` (its PID) and
# `port` once it serves, or prints LOG and exits when it does not within 5 s.
start_server() {
  local log=$1
  shift
  "$bin/tidetrend" --serve --listen 127.0.0.1:0 "$@" 2> "$log" &
  server=$!
  port=
  for _ in $(seq 100); do
    port=$(grep -o 'serving on http://127.0.0.1:[0-9]*' "$log" | grep -o '[0-9]*$' || true)
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  echo "the server did not start:" >&2
  cat "$log" >&2
  exit 1
}

# server_cpu_ticks: the server's CPU time so far (user + system), in clock ticks.
server_cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$server/stat"; }
