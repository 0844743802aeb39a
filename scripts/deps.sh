#!/usr/bin/env bash
# deps.sh - installs the Debian packages a step needs, only those missing.
#   deps.sh GROUP... [CMD=PACKAGE]...
# Groups: build (compiler, CMake, Ninja: all the demo needs), test (everything
# the test command runs), arm64, armhf, s390x (a cross compiler and qemu-user).
# CMD=PACKAGE pairs add single tools (the benchmark's).
set -euo pipefail
PATH=$PATH:/usr/sbin:/sbin

# command -> package that provides it
declare -A need=()
# Libraries have no command to look for.
libs=()
add_group() {
  case $1 in
  build)
    need+=([cmake]=cmake [ninja]=ninja-build [g++]=g++ [gzip]=gzip)
    # The release binary is linked statically against libc.a.
    libs+=(libc6-dev)
    ;;
  test)
    add_group build
    need+=([gcov]=gcc [clang]=clang [clang-format]=clang-format [clang-tidy]=clang-tidy
      [run-clang-tidy]=clang-tidy [cppcheck]=cppcheck [afl-fuzz]=afl++ [dpkg-deb]=dpkg [file]=file
      [lintian]=lintian [mandoc]=mandoc [groff]=groff [losetup]=mount [sfdisk]=fdisk
      [mkfs.ext4]=e2fsprogs [debugfs]=e2fsprogs [mkfs.vfat]=dosfstools [mcopy]=mtools)
    libs+=(libgtest-dev)
    ;;
  arm64) need+=([aarch64-linux-gnu-g++]=g++-aarch64-linux-gnu [qemu-aarch64-static]=qemu-user-static) ;;
  armhf) need+=([arm-linux-gnueabihf-g++]=g++-arm-linux-gnueabihf [qemu-arm-static]=qemu-user-static) ;;
  s390x) need+=([s390x-linux-gnu-g++]=g++-s390x-linux-gnu [qemu-s390x-static]=qemu-user-static) ;;
  *=*) need[${1%%=*}]=${1#*=} ;;
  *) echo "deps.sh: unknown group $1" >&2 && exit 2 ;;
  esac
}
for arg in "$@"; do
  add_group "$arg"
done

missing=()
for cmd in "${!need[@]}"; do
  command -v "$cmd" >/dev/null 2>&1 || missing+=("${need[$cmd]}")
done
for pkg in "${libs[@]}"; do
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
