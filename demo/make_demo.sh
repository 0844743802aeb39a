#!/usr/bin/env bash
# make_demo.sh - makes the demo image's file systems (ext4 with /etc/build.prop
# for system.img, an empty FAT volume for vfat.bin) and has make_demo put the
# image together. Needs what scripts/demo.sh installs, nothing more.
#   demo/make_demo.sh MAKE_DEMO OUT
set -euo pipefail
PATH=$PATH:/usr/sbin:/sbin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/etc"
printf 'build=demo\nversion=1.0\n' >"$work/tree/etc/build.prop"
touch -d @1765800000 "$work/tree" "$work/tree/etc" "$work/tree/etc/build.prop"
# Fixed UUIDs, seed and times, so the image changes only when its recipe does.
E2FSPROGS_FAKE_TIME=1765800000 mkfs.ext4 -q -F -b 1024 -N 16 -O ^has_journal,^resize_inode -L system \
  -U 0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d -E hash_seed=6b1d8e2e-7c4f-4f5e-9b0a-1c2d3e4f5a6b,root_owner=0:0 \
  -d "$work/tree" "$work/system.img" 128K >/dev/null 2>&1
mkfs.vfat --invariant -i 1234abcd -n FIRMWARE -C "$work/vfat.bin" 64 >/dev/null
"$1" "$2" "$work/system.img" "$work/vfat.bin"
