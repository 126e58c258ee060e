#!/usr/bin/env bash
# Trend page benchmark: the page's size and how long headless chromium takes
# to show it, for 30, 300 and 3,000 signals over the simulator's history
# (recorded once per size by tidemark from tidesim, with one rotation, and
# kept in $DATA_DIR). Load times are the best of $RUNS loads (driven by
# tests/tidetrend/page_driver.py), measured in the page from the start of
# navigation: to the first chart drawn and to the last chart drawn on load
# (every chart, or past 200 charts those in and near the view; the others
# are drawn when scrolled to). Prints figures only.
#
#   bash bench/trend/pages.sh                      (after a Release build in build/)
#   BEFORE=/path/to/older/tidetrend bash bench/trend/pages.sh   (both, on the same histories)
#   BUILD_DIR=... DATA_DIR=... RUNS=5 SIZES="30 300" bash bench/trend/pages.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

build=$(realpath "${BUILD_DIR:-build}")
data=${DATA_DIR:-$build/bench-data/trend-pages}
runs=${RUNS:-3}
sizes=${SIZES:-30 300 3000}
chromium=${CHROMIUM:-/usr/bin/chromium}
for f in "$build/tidetrend" "$build/tidemark" "$build/tidesim" "$chromium"; do
  [ -x "$f" ] || { echo "missing $f: build first (cmake --build $build)" >&2; exit 1; }
done
programs=("after=$build/tidetrend")
[ -n "${BEFORE:-}" ] && programs=("before=$BEFORE" "${programs[@]}")

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# record ROOT N: about 20 seconds of N simulated signals, two files
record() {
  local root=$1 n=$2
  rm -rf "$root"
  QELBOX_SHM_NAME=tidemark-bench-trend-$$ bash scripts/record.sh --build "$build" --seconds 20 \
    --rotate-after 10 "$root" -- --analog-inputs $((n * 4 / 10)) --analog-outputs $((n / 10)) \
    --digital $((n * 3 / 10)) --memsh $((n * 2 / 10 - 2)) --strings 2
}

# probe PAGE OUT: the page with timing hooks around its script
probe() {
  python3 - "$1" "$2" <<'PY'
import sys
page = open(sys.argv[1], encoding="utf-8").read()
hook = ("<script>(function(){var i=Dygraph.prototype.__init__,b=window.__bench={first:null,last:null,charts:0};"
        "Dygraph.prototype.__init__=function(){var r=i.apply(this,arguments);b.charts++;"
        "b.last=performance.now();if(b.first===null)b.first=b.last;return r;};})();</script>\n")
at = page.rfind("<script>\n")
page = page[:at] + hook + page[at:]
open(sys.argv[2], "w", encoding="utf-8").write(page)
PY
}

# load PAGE: "first all charts" in ms, best of $runs
load() {
  local best_first="" best_all="" charts="" signals=""
  for i in $(seq "$runs"); do
    rm -rf "$out/profile"
    mkdir -p "$out/profile"
    local line
    line=$(python3 tests/tidetrend/page_driver.py "$chromium" "$out/profile" "file://$1" "$out/steps.json" |
           sed -n 's/^bench\t//p')
    read -r first all charts signals <<< "$line"
    best_first=$(awk -v a="$first" -v b="${best_first:-1e18}" 'BEGIN { print (a < b ? a : b) }')
    best_all=$(awk -v a="$all" -v b="${best_all:-1e18}" 'BEGIN { print (a < b ? a : b) }')
  done
  echo "$best_first $best_all $charts $signals"
}

cat > "$out/steps.json" <<'STEPS'
[{"sleep": 3},
 {"name": "bench", "eval": "var b = window.__bench; b.first + ' ' + b.last + ' ' + b.charts + ' ' + tidetrend.data.signals.length"}]
STEPS
printf "%-8s %-7s %12s %14s %14s %8s\n" signals program "page bytes" "first chart ms" "all charts ms" charts
for n in $sizes; do
  root=$(realpath -m "$data/$n")
  if [ -z "$(ls -A "$root/history/signals" 2> /dev/null)" ]; then
    echo "recording $n signals into $root (about 20 s) ..." >&2
    record "$root" "$n"
  fi
  for p in "${programs[@]}"; do
    name=${p%%=*}
    QELBOX_ROOT=$root TIDEMARK_LOG=error "${p#*=}" --log-level error -o "$out/$name.html"
    probe "$out/$name.html" "$out/$name.probe.html"
    read -r first all charts signals < <(load "$out/$name.probe.html")
    printf "%-8s %-7s %12s %14.0f %14.0f %8s\n" "$signals" "$name" "$(stat -c %s "$out/$name.html")" \
      "$first" "$all" "$charts"
  done
done
