#!/usr/bin/env bash
# test.sh - builds the tools and runs every check: the linters, the README's and
# the man pages' examples, the release package, the builds for other machines
# under qemu-user, the tests under the sanitizers and in the optimised build
# (last, so its summary closes the run). The stages run one after another: two
# side by side took longer than in turn; only where one leaves a core idle for
# long is a build of a later stage started beside it. Builds of the same flags
# share their objects through ccache (build/ccache): the minimal, release and
# optimised trees compile most files alike. A fuzzing campaign is
# fuzz/run.sh's, apart: its seeds are replayed by the suites.
# Each stage announces itself as it starts, with the time taken so far and the
# processor time that the stages before it used (both cores together).
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
# The builtin `times` counts this shell's children only where it runs in this
# shell itself, not in a subshell of a pipe or a substitution.
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
stage() {
  times >"$times_file"
  printf '\n==> [%d:%02d, %d s of processor time] %s\n' $(((SECONDS - start) / 60)) $(((SECONDS - start) % 60)) \
    "$(awk 'END { split($1, u, "m"); split($2, s, "m"); printf "%d", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' \
      "$times_file")" "$*"
}

stage "installing what is missing (Debian packages)"
scripts/deps.sh test
export CCACHE_DIR=$PWD/build/ccache CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
# The release builds are checked against a second build in a fresh folder;
# a tree left by an earlier run (the demo's, say) may hold binaries linked
# against static libraries that a Debian update has replaced since, with
# their old times, which ninja would not link again.
rm -rf build/release build/arm64 build/armhf build/s390x
stage "lint: formatting, clang-tidy, cppcheck, man pages, the README's worked example"
scripts/lint.sh
stage "amd64: static release build, Debian package (lintian, reproducible)"
# The test programs that the other machines' tests run here, from the
# optimised tree, built beside the package's test, which leaves a core idle
# for much of its time; the other machines' tests would otherwise build them
# first, one file of them on one core.
mkdir -p build
{ cmake --preset ci && cmake --build --preset ci --target tarnifex_tests pack_image fuzz_check; } \
  >build/host-tests.log 2>&1 &
host_tests=$!
scripts/release.sh amd64
wait "$host_tests" || { tail -n 30 build/host-tests.log >&2; echo "building the test programs failed" >&2; exit 1; }
for arch in arm64 armhf s390x; do
  stage "$arch: static cross build, Debian package, black-box tests under qemu-user"
  scripts/release.sh "$arch"
done
stage "sanitizers: the whole suite under AddressSanitizer and UBSan"
cmake --workflow --preset asan
stage "optimised build: the whole suite"
cmake --workflow --preset ci
stage "done"
