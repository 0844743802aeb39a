#!/usr/bin/env bash
# lint.sh - formatting, clang-tidy and cppcheck over all of the project's C and C++ sources.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t sources < <(git ls-files '*.cpp' '*.h' '*.c')
mapfile -t units < <(git ls-files '*.cpp')

clang-format --dry-run --Werror "${sources[@]}"

# clang-tidy reads the compile commands that configuring the dev build writes.
cmake --preset dev >/dev/null
clang-tidy -p build/dev --quiet "${units[@]}" 2>/dev/null

# A raw loop often reads better than the algorithm it could become.
cppcheck --enable=warning,style,performance,portability --std=c++17 --error-exitcode=1 --quiet \
  --inline-suppr --library=googletest --library=posix --suppress=useStlAlgorithm \
  -I src -I tests src tests fuzz demo
echo "lint: clean"
