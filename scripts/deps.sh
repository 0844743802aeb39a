#!/usr/bin/env bash
# deps.sh - installs the Debian packages the build and the checks need, only those missing.
set -euo pipefail

# command -> package that provides it
declare -A need=(
  [cmake]=cmake
  [ninja]=ninja-build
  [g++]=g++
  [clang]=clang
  [clang-format]=clang-format
  [clang-tidy]=clang-tidy
  [cppcheck]=cppcheck
  [afl-fuzz]=afl++
  [gcov]=gcc
)
missing=()
for cmd in "${!need[@]}"; do
  command -v "$cmd" >/dev/null 2>&1 || missing+=("${need[$cmd]}")
done
# Libraries have no command to look for.
for pkg in libgtest-dev libc6-dev; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
