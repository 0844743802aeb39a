#!/usr/bin/env bash
# test.sh - builds the tool and runs every check: the linters, a one-minute fuzzing
# campaign, the release package, and the tests under the sanitizers and in the
# optimised build (last, so its summary closes the run).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/lint.sh
fuzz/run.sh 60
cmake --workflow --preset package
cmake --workflow --preset asan
cmake --workflow --preset ci
