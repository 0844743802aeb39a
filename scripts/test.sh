#!/usr/bin/env bash
# test.sh - builds the tool and runs every test: the optimised build, then under the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --workflow --preset ci
cmake --workflow --preset asan
