#!/usr/bin/env bash
# test.sh - builds the tool and runs every check: the linters, a one-minute fuzzing
# campaign, the release package, the builds for other machines under qemu-user, and
# the tests under the sanitizers and in the optimised build (last, so its summary
# closes the run). Each stage announces itself as it starts.
set -euo pipefail
cd "$(dirname "$0")/.."
stage() { printf '\n==> %s\n' "$*"; }

stage "installing what is missing (Debian packages)"
scripts/deps.sh test
stage "lint: formatting, clang-tidy, cppcheck, man page"
scripts/lint.sh
stage "fuzzing: AFL++ on the real tool for 60 s, then its inputs against the model"
fuzz/run.sh 60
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
