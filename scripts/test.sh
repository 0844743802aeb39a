#!/usr/bin/env bash
# test.sh - builds the tool and runs every check: the tests in the optimised build
# and under the sanitizers, the linters, and a one-minute fuzzing campaign.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --workflow --preset ci
cmake --workflow --preset asan
scripts/lint.sh
fuzz/run.sh 60
