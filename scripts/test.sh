#!/usr/bin/env bash
# test.sh - builds the tools and runs every check: the linters and the README's
# example, a short fuzzing campaign on each of tarnifex and tarnifex-list, the
# release package, the builds for other machines under qemu-user, and the tests
# under the sanitizers and in the optimised build (last, so its summary closes the
# run). Each stage announces itself as it starts, with the time taken so far.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
stage() { printf '\n==> [%d:%02d] %s\n' $(((SECONDS - start) / 60)) $(((SECONDS - start) % 60)) "$*"; }

stage "installing what is missing (Debian packages)"
scripts/deps.sh test
stage "lint: formatting, clang-tidy, cppcheck, man pages, the README's worked example"
scripts/lint.sh
stage "fuzzing: AFL++ on tarnifex and on tarnifex-list for 45 s each, then their inputs against the model"
fuzz/run.sh 45
stage "amd64: static release build, Debian package (lintian, reproducible)"
scripts/release.sh amd64
for arch in arm64 armhf s390x; do
  stage "$arch: static cross build, Debian package, black-box tests under qemu-user"
  scripts/release.sh "$arch"
done
stage "sanitizers: the whole suite under AddressSanitizer and UBSan"
cmake --workflow --preset asan
stage "optimised build: the whole suite"
cmake --workflow --preset ci
stage "done"
