#!/usr/bin/env bash
# Soak test of the start-up repair (not part of scripts/test.sh): the
# recorder beside tidesim, SIGKILLed at random moments N times (every third
# kill inside or just after its own repair) and restarted each time, then
# stopped cleanly. At the end every file of the history directory must be a
# finished .msgpack.xz that passes xz -t, every complete record of every
# work file saved at a kill must be in exactly one history file (the one of
# its own name), and nothing may be left over. Prints one summary line.
#
# Usage: scripts/soak.sh [N] [BUILD_DIR]      (N defaults to 100)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-100}
build=${2:-build}
cmake --build "$build" --target recovery_e2e_test tidemark tidesim tidescan >/dev/null
TIDEMARK_SOAK_RUNS=$runs "$build/tests/recovery/recovery_e2e_test" \
  --gtest_filter=Recovery.RecorderKilledAtRandomLosesNoCompleteRecord --gtest_brief=1
