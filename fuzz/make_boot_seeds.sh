#!/usr/bin/env bash
# make_boot_seeds.sh - writes the seeds of the boot reader's fuzzing with mkbootimg: a boot image of
# header version 0 whose ramdisk is a gzip'd cpio archive, and one of version 3 whose ramdisk is in
# lz4's legacy frame, each of a few KiB and the same bytes from run to run.
#   fuzz/make_boot_seeds.sh [FOLDER]     default fuzz/boot-seeds
set -euo pipefail
out=${1:-$(cd "$(dirname "$0")" && pwd)/boot-seeds}
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A folder, files, a hard link pair and a symbolic link: every kind of entry the reader follows,
# times and inode numbers fixed so that the archive does not depend on the machine.
mkdir -p root/etc
printf 'ro.secure=1\nro.debuggable=0\n' >root/default.prop
printf 'on boot\n    start console\n' >root/etc/init.rc
printf '#!/system/bin/sh\nexec /system/bin/init\n' >root/init
chmod 0750 root/init
ln root/init root/init.second
ln -s /init root/etc/init.link
find root -exec touch -h -d @0 {} +
(cd root && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --renumber-inodes --ignore-devno --quiet) >ramdisk.cpio
gzip -9 -n -c ramdisk.cpio >ramdisk.gz
lz4 -q -l -12 -c ramdisk.cpio >ramdisk.lz4
printf 'a kernel of a few bytes' >kernel

mkbootimg --kernel kernel --ramdisk ramdisk.gz --cmdline 'console=ttyS0 quiet' --board seed \
  --os_version 11.0.0 --os_patch_level 2021-03 --pagesize 2048 -o "$out/v0-gzip.img"
mkbootimg --header_version 3 --kernel kernel --ramdisk ramdisk.lz4 --cmdline 'console=ttyS0' \
  --os_version 11.0.0 --os_patch_level 2021-03 -o "$out/v3-lz4.img"
