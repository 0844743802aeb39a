#!/usr/bin/env bash
# cross.sh - builds the static release binary and its Debian package for another
# machine, and runs the black-box tests on it under qemu-user.
#   scripts/cross.sh arm64|armhf|s390x
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:?usage: scripts/cross.sh arm64|armhf|s390x}
scripts/deps.sh test "$arch"
cmake --workflow --preset "$arch"
