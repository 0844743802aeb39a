#!/usr/bin/env bash
# demo.sh - builds the release binaries, lists the shipped demo image, and takes it
# apart in build/demo/ (which git ignores).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake --workflow --preset release >/dev/null
rm -rf build/demo
mkdir -p build/demo
cd build/demo
echo "\$ tarnifex-list demo/demo.img"
../release/tarnifex-list ../../demo/demo.img
echo
echo "\$ tarnifex demo/demo.img"
../release/tarnifex ../../demo/demo.img
echo
ls -l
echo
echo "The tools are in build/release/; the README's worked example goes on from here."
