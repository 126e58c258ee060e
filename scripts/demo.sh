#!/usr/bin/env bash
# The main job end to end, from a fresh clone on Debian: install the
# dependencies, build, let the simulator publish signals, record them with
# tidemark for about 20 seconds with one rotation in between, stop the
# recorder, and show what was recorded: its status while it records, the
# signals, the first and last records, the last changes, a CSV excerpt and
# the trend page.
#
# Everything happens under ./demo/root (removed and made afresh at the start)
# with a shared-memory region of its own (scripts/record.sh runs the
# simulator and the recorder); /qelbox is never touched.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

echo "== installing dependencies"
bash scripts/install-deps.sh
echo "== building (Release, build/)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build --target tidemark tidescan tidesim tidetrend
bin=$top/build

root=$top/demo/root
rm -rf "$root"
mkdir -p "$root/log"
export QELBOX_ROOT=$root
unset TIDEMARK_LOG

echo "== recording the simulator for about 20 seconds, one rotation half way (logs: $root/log)"
QELBOX_SHM_NAME=tidemark-demo-$$ bash scripts/record.sh --build "$bin" --seconds 20 --rotate-after 10 "$root" &
recording=$!
sleep 14
echo "== while it records: tidescan --status"
"$bin/tidescan" --log-level warn --status || true
wait "$recording"

history=$root/history/signals
if [ -z "$(ls -A "$history" 2>/dev/null)" ]; then
  echo "demo: the recorder wrote no history files; the end of its log:" >&2
  tail -n 20 "$root/log/tidemark.log" >&2
  exit 1
fi
echo "== recorded history ($history)"
ls -l "$history"
echo
echo "== the signals: tidescan --signals"
"$bin/tidescan" --log-level warn --signals
out=$root/history.jsonl
"$bin/tidescan" --log-level warn > "$out"
files=$(find "$history" -maxdepth 1 -type f -name 'signals.*' | wc -l)
records=$(wc -l < "$out")
echo
echo "== the records: tidescan (one JSON line each; the first and the last 5 of $records, all in $out)"
head -n 5 "$out"
echo "   … $((records > 10 ? records - 10 : 0)) more …"
tail -n 5 "$out"
echo
echo "== when each on/off signal last changed: tidescan --last-change --key 'IORSH_DI_*' --csv"
"$bin/tidescan" --log-level warn --last-change --key 'IORSH_DI_*' --csv
echo
echo "== for a spreadsheet: tidescan --key IORSH_AI_01 --csv (the first 5 rows)"
"$bin/tidescan" --log-level warn --key IORSH_AI_01 --csv | head -n 6
echo
page=$root/trend.html
"$bin/tidetrend" --log-level warn -o "$page"
echo "== $files history files, $records records"
echo "== the trend page: $page"
echo "   open it in a browser; to watch a running recording live instead:"
echo "   QELBOX_ROOT=$root $bin/tidetrend --serve   (then http://127.0.0.1:8640/)"
