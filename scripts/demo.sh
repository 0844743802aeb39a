#!/usr/bin/env bash
# demo.sh - builds the release binary and takes the shipped demo image apart in build/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake --workflow --preset release >/dev/null
rm -rf build/demo
mkdir -p build/demo
cd build/demo
../release/tarnifex ../../demo/demo.img
echo
ls -l
