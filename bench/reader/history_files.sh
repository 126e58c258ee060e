# Sourced by bench/reader/run.sh and bench/trend/run.sh: the two history files
# they read, written once by reader_gen into $data and kept there.
# Needs $build and $data; sets $small (1,000,000 records) and $large (ten times more).
gen=$build/bench/reader/reader_gen
[ -x "$gen" ] || { echo "missing $gen: build first (cmake --build $build)" >&2; exit 1; }
mkdir -p "$data/log"
small=$data/signals.1m.msgpack.xz
large=$data/signals.10m.msgpack.xz
if [ ! -s "$small" ]; then echo "writing $small ..."; "$gen" "$small.tmp" 1000000 && mv "$small.tmp" "$small"; fi
if [ ! -s "$large" ]; then echo "writing $large (a minute or two) ..."; "$gen" --fast "$large.tmp" 10000000 && mv "$large.tmp" "$large"; fi
