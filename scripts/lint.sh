#!/usr/bin/env bash
# lint.sh - formatting, clang-tidy and cppcheck over all of the project's C and C++
# sources, the man pages through both man formatters, the build without the
# listing's and the mount's libraries, and the README's worked example and
# every man page's examples run against the release tools.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t sources < <(git ls-files '*.cpp' '*.h' '*.c')

clang-format --dry-run --Werror "${sources[@]}"

# clang-tidy reads the compile commands that configuring the dev build writes;
# one file at a time on every core, each named as it passes. Its findings go to
# stdout, its chatter ("N warnings generated") to stderr.
cmake --preset dev >/dev/null
# The static analyzer in its shallow mode, as editors run it: the deep one took
# four fifths of clang-tidy's time (26 s of sparse_read.cpp's 32), for paths
# the sanitized suite and the fuzzing walk anyway.
shallow=(--extra-arg=-Xclang --extra-arg=-analyzer-config --extra-arg=-Xclang --extra-arg=mode=shallow)
# The test program's files are built as one (a unity build) and checked so, in
# the background: GoogleTest's headers are then read and matched once, not once
# a test file, which took half of clang-tidy's time. Its findings are those in
# the files it includes, with the tests' own settings; a unity file's own lines
# are only its #includes of them, which bugprone-suspicious-include would take
# for a mistake.
mapfile -t unity < <(sed -n 's|^ *"file": "\(.*/Unity/unity_[0-9]*_cxx\.cxx\)",*$|\1|p' build/dev/compile_commands.json)
included() { sed -n "s|^#include \"$PWD/\(.*\)\"\$|\1|p" "$@"; }
mapfile -t in_unity < <(included "${unity[@]}")
ours=$(git ls-files 'src/*.h' 'tests/*.h' "${in_unity[@]}" | sed 's/.*/{"name":"&"}/' | paste -sd, -)
tidied=()
for file in "${unity[@]}"; do
  clang-tidy -p build/dev --quiet "${shallow[@]}" --checks="$(sed -n 's/^Checks: *//p' tests/.clang-tidy)" \
    --line-filter="[$ours]" "$file" 2>/dev/null && echo "clang-tidy: $(included "$file" | paste -sd ' ' -)" &
  tidied+=($!)
done
git ls-files '*.cpp' | grep -vxF -f <(printf '%s\n' "${in_unity[@]}") | xargs -P "$(nproc)" -I{} \
  sh -c 'file=$1; shift; clang-tidy -p build/dev --quiet "$@" "$file" 2>/dev/null && echo "clang-tidy: $file"' sh {} "${shallow[@]}"
for job in "${tidied[@]}"; do wait "$job"; done

# A raw loop often reads better than the algorithm it could become; readdir
# is safe on a stream of one's own, and readdir_r is deprecated.
cppcheck --enable=warning,style,performance,portability --std=c++17 --error-exitcode=1 --quiet \
  --inline-suppr --library=googletest --library=posix --suppress=useStlAlgorithm --suppress=readdirCalled \
  -I src -I tests src tests fuzz demo

# The man pages: not a word from either formatter, no input line over 80 bytes.
found=$(for man in doc/*.1; do
  mandoc -T lint "$man" 2>&1 || true
  groff -man -ww -z "$man" 2>&1 || true
  awk 'length > 80 { print FILENAME ":" FNR ": longer than 80 bytes" }' "$man"
done)
[ -z "$found" ] || { echo "$found" >&2; exit 1; }

# The unpacker, tarnifex-cat, tarnifex-pack and tarnifex-diff build without
# the listing's and the mount's libraries, and need none of them.
cmake --preset minimal >/dev/null
cmake --build --preset minimal >/dev/null
needed=$(for tool in tarnifex tarnifex-cat tarnifex-pack tarnifex-diff; do readelf -d "build/minimal/$tool"; done | grep NEEDED || true)
if grep -qE 'blkid|seccomp|magic|fuse' <<<"$needed"; then
  echo "the minimal build needs a library it should not: $needed" >&2
  exit 1
fi

# The README's worked example runs, as written, against the release tools,
# and leaves no file behind that git would show.
# Warnings are errors here as in the other trees, whose flags it then shares.
cmake --preset release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build --preset release >/dev/null
changes=$(git status --porcelain)
tests/readme_test.sh . build/release
tests/man_examples_test.sh . build/release
[ "$changes" = "$(git status --porcelain)" ] || { git status --short >&2; echo "files left in the tree" >&2; exit 1; }
echo "lint: clean"
