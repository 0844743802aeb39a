#!/usr/bin/env bash
# release.sh - builds the static, stripped release binary and its Debian package
# for one machine, and tests them: the package test everywhere, and for another
# machine the black-box tests too, run on its binary under qemu-user.
#   scripts/release.sh amd64|arm64|armhf|s390x
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:?usage: scripts/release.sh amd64|arm64|armhf|s390x}
case $arch in
amd64) scripts/deps.sh test && exec cmake --workflow --preset package ;;
arm64 | armhf | s390x) scripts/deps.sh test "$arch" && exec cmake --workflow --preset "$arch" ;;
*) echo "release.sh: no build for $arch" >&2 && exit 2 ;;
esac
