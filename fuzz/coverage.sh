#!/usr/bin/env bash
# coverage.sh - line coverage of the tool's sources reached by a folder of inputs,
# such as a campaign's corpus kept with TARNIFEX_FUZZ_KEEP=DIR fuzz/run.sh 600.
#   fuzz/coverage.sh DIR
set -euo pipefail
corpus=$(cd "$1" && pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
cmake --preset coverage >/dev/null
cmake --build --preset coverage --target tarnifex >/dev/null
find build/coverage -name '*.gcda' -delete
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for f in "$corpus"/*; do
  cp "$f" "$work/img.bin"
  (cd "$work" && "$top/build/coverage/tarnifex" img.bin >/dev/null 2>&1) || true
  find "$work" -mindepth 1 -delete
done
# gcov finds the counts next to each object file.
for src in tarnifex image_header extract io fatal; do
  obj=$(find "$top/build/coverage" -name "$src.cpp.o" | head -n 1)
  printf '%-18s ' "$src.cpp"
  (cd "$work" && gcov -n -o "$obj" "$top/src/$src.cpp") |
    awk -v f="src/$src.cpp'" 'index($0, f) { hit = 1; next } hit { print; exit }'
done
echo "inputs: $(find "$corpus" -maxdepth 1 -type f | wc -l)"
