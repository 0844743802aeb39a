#!/usr/bin/env bash
# deps.sh - installs the Debian packages the build, the tests and the checks need,
# only those missing. Extra CMD=PACKAGE pairs add to the list (the benchmark's tools).
set -euo pipefail
PATH=$PATH:/usr/sbin:/sbin

# command -> package that provides it
declare -A need=(
  [cmake]=cmake
  [ninja]=ninja-build
  [g++]=g++
  [gcov]=gcc
  [clang]=clang
  [clang-format]=clang-format
  [clang-tidy]=clang-tidy
  [cppcheck]=cppcheck
  [afl-fuzz]=afl++
  [dpkg-deb]=dpkg
  [file]=file
  [sfdisk]=fdisk
  [mkfs.ext4]=e2fsprogs
  [debugfs]=e2fsprogs
  [mkfs.vfat]=dosfstools
  [mcopy]=mtools
)
for pair in "$@"; do
  need[${pair%%=*}]=${pair#*=}
done

missing=()
for cmd in "${!need[@]}"; do
  command -v "$cmd" >/dev/null 2>&1 || missing+=("${need[$cmd]}")
done
# Libraries have no command to look for.
for pkg in libgtest-dev libc6-dev; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
done

if ((${#missing[@]})); then
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
