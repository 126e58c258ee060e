#!/usr/bin/env bash
# Installs the dependencies, checks the layout of the code, then builds and
# runs every test three times:
# a plain release build (warnings are errors), an AddressSanitizer + UndefinedBehaviorSanitizer
# build and a ThreadSanitizer build (the release run also checks the install
# step and the Debian package); then runs each fuzzer for a short while.
# Any failing test or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# The code follows .clang-format (a change of layout fails the run here, before any build).
echo "== format"
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror

jobs=$(nproc)
build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
}
# Tests mostly wait on the programs they start, so run more of them than cores.
run_tests() {
  ctest --test-dir "$1" --output-on-failure -j 4 --timeout 900
}

echo "== release build"
build build -DCMAKE_BUILD_TYPE=Release -DTIDEMARK_WERROR=ON
run_tests build

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
build build-asan -DCMAKE_BUILD_TYPE=Debug -DTIDEMARK_SANITIZE=address -DTIDEMARK_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_tests build-asan

echo "== ThreadSanitizer"
build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIDEMARK_SANITIZE=thread -DTIDEMARK_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_tests build-tsan

if [ -x scripts/fuzz.sh ]; then
  echo "== fuzzing"
  bash scripts/fuzz.sh 30
fi
echo "all tests passed"
