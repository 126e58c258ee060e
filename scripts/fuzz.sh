#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + AddressSanitizer +
# UndefinedBehaviorSanitizer) in build-fuzz and runs each for the given number
# of seconds (default 30) over a scratch copy of its seed corpus. A crash,
# leak, timeout, out-of-memory or sanitizer report fails the run; the input
# that caused it is kept in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}

cmake -S . -B build-fuzz -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTIDEMARK_FUZZ=ON -DTIDEMARK_SANITIZE=address \
  -DTIDEMARK_TESTS=OFF -DTIDEMARK_BENCH=OFF >/dev/null
cmake --build build-fuzz --target decode_fuzzer

mkdir -p build-fuzz/artifacts
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp src/record/fuzz_corpus/* "$corpus"/

echo "== decode_fuzzer for ${seconds} s"
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build-fuzz/src/record/decode_fuzzer "$corpus" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=20000 \
    -artifact_prefix=build-fuzz/artifacts/ -print_final_stats=1
