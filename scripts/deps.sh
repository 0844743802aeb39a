#!/usr/bin/env bash
# deps.sh - installs the Debian packages a step needs, only those missing.
#   deps.sh GROUP... [CMD=PACKAGE]...
# Groups: build (compiler, CMake, Ninja, the listing's libraries, and the
# file-system tools of the demo image: all the demo needs), test (everything the test command runs), arm64, armhf, s390x (a
# cross compiler, qemu-user, and that machine's libraries in build/sysroot/).
# CMD=PACKAGE pairs add single tools (the benchmark's).
set -euo pipefail
PATH=$PATH:/usr/sbin:/sbin
top=$(cd "$(dirname "$0")/.." && pwd)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

# command -> package that provides it
declare -A need=()
# Libraries have no command to look for.
libs=()
# Other machines whose libraries are wanted.
machines=()
add_group() {
  case $1 in
  build)
    # The demo image's file systems are made, and looked into, with these.
    need+=([cmake]=cmake [ninja]=ninja-build [g++]=g++ [gzip]=gzip [mkfs.ext4]=e2fsprogs [debugfs]=e2fsprogs
      [mkfs.vfat]=dosfstools)
    # The release binaries are linked statically against libc.a, libblkid.a,
    # libseccomp.a, and libmagic.a with its compression libraries; the
    # listing carries libmagic's compiled database inside.
    libs+=(libc6-dev libblkid-dev libseccomp-dev nlohmann-json3-dev libmagic-dev libmagic-mgc liblzma-dev libbz2-dev
      zlib1g-dev libfuse3-dev)
    # A ramdisk's compressions, read and written again: zlib, liblzma and
    # libbz2 above, and these two.
    libs+=(liblz4-dev libzstd-dev)
    # tarnifex-mount mounts through fusermount3 for an ordinary user.
    need+=([fusermount3]=fuse3)
    ;;
  test)
    add_group build
    need+=([gcov]=gcc [clang]=clang [clang-format]=clang-format [clang-tidy]=clang-tidy
      [run-clang-tidy]=clang-tidy [cppcheck]=cppcheck [afl-fuzz]=afl++ [dpkg-deb]=dpkg [file]=file
      [lintian]=lintian [mandoc]=mandoc [groff]=groff [losetup]=mount [sfdisk]=fdisk
      [mkfs.ext4]=e2fsprogs [debugfs]=e2fsprogs [mkfs.vfat]=dosfstools [mcopy]=mtools [jq]=jq
      [mkfs.cramfs]=util-linux)
    # The formats the listing names, each made by its own tool.
    need+=([mkbootimg]=mkbootimg [img2simg]=android-sdk-libsparse-utils [simg2img]=android-sdk-libsparse-utils [mkimage]=u-boot-tools
      [dtc]=device-tree-compiler [mksquashfs]=squashfs-tools [mkfs.erofs]=erofs-utils [mkfs.jffs2]=mtd-utils
      [ubinize]=mtd-utils [mkfs.ubifs]=mtd-utils [cpio]=cpio [lz4]=lz4 [xz]=xz-utils)
    # The compressions' own tools, which read what the toolkit writes and
    # write what it reads.
    need+=([bzip2]=bzip2 [zstd]=zstd)
    # The peak memory of a command on a hostile boot image (the shell's own
    # time keyword says nothing of it).
    need+=([/usr/bin/time]=time)
    # The test command's trees of the same flags share their objects.
    need+=([ccache]=ccache)
    # clang's sanitizer runtimes, which a bare install of clang does not bring.
    libs+=(libgtest-dev libclang-rt-14-dev)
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
  case $arg in arm64 | armhf | s390x) machines+=("$arg") ;; esac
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
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Another machine's libraries come from Debian's packages for it, unpacked into
# build/sysroot/MACHINE rather than installed: a machine whose security updates
# have stopped (s390x) has older versions than the host's, and multiarch allows
# only one version of a library for all machines at once.
per_machine=(libblkid-dev libseccomp-dev libmagic-dev liblzma-dev libbz2-dev zlib1g-dev libfuse3-dev liblz4-dev
  libzstd-dev)
# Headers only, the same for every machine.
common=(nlohmann-json3-dev)
download() { apt-get download -qq -o APT::Sandbox::User=root "${per_machine[@]/%/:$1}" "${common[@]}"; }
for arch in "${machines[@]}"; do
  root=$top/build/sysroot/$arch
  # Unpacked already, from the same list of packages.
  [ "$(cat "$root/.complete" 2>/dev/null)" = "${per_machine[*]} ${common[*]}" ] && continue
  echo "unpacking ${per_machine[*]} ${common[*]} for $arch into build/sysroot/$arch"
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $sudo dpkg --add-architecture "$arch"
    $sudo apt-get update -qq
  fi
  debs=$(mktemp -d)
  # Package lists go stale: fetch them again once if a download fails.
  (cd "$debs" && { download "$arch" 2>/dev/null || { $sudo apt-get update -qq && download "$arch"; }; })
  rm -rf "$root" && mkdir -p "$root"
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$root"; done
  rm -rf "$debs"
  echo "${per_machine[*]} ${common[*]}" >"$root/.complete"
done
