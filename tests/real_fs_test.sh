#!/usr/bin/env bash
# real_fs_test.sh - a standard image built from real content: an MBR made by sfdisk,
# an ext4 file system (system.img), a FAT file system (vfat.bin) and random data for
# the rest. Every output must equal its source, the file systems must check clean,
# and a file read back from each must equal the original.
#   real_fs_test.sh TARNIFEX PACK_IMAGE
set -euo pipefail
tool=$1
pack=$2
for cmd in sfdisk mkfs.ext4 e2fsck debugfs mkfs.vfat fsck.vfat mcopy mtype; do
  command -v "$cmd" >/dev/null || PATH=$PATH:/sbin:/usr/sbin
  command -v "$cmd" >/dev/null || { echo "missing $cmd: run scripts/deps.sh" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir src out

# The MBR: a partition table written by sfdisk onto a sparse disk file.
truncate -s 64M disk
printf 'label: dos\nstart=2048, size=8192, type=83\nstart=10240, size=4096, type=c\n' |
  sfdisk --quiet disk
head -c 512 disk >src/mbr-xboot.bin

# system.img: ext4 filled from a folder.
mkdir -p tree/etc tree/bin
printf 'build=demo\nversion=1.0\n' >tree/etc/build.prop
head -c 300000 /dev/urandom >tree/bin/blob
mkfs.ext4 -q -F -d tree -b 1024 src/system.img 4M

# vfat.bin: FAT filled with mcopy.
mkfs.vfat -C src/vfat.bin 2048 >/dev/null
printf 'hello from the fat side\n' >note.txt
mcopy -i src/vfat.bin note.txt tree/bin/blob ::/

for p in boot.img:700001 recovery.img:300000 userdata.img:1048577 cache.bin:1023; do
  head -c "${p#*:}" /dev/urandom >"src/${p%%:*}"
done

names=(mbr-xboot.bin boot.img recovery.img system.img userdata.img cache.bin vfat.bin)
"$pack" fw.bin "${names[@]/#/src/}"

(cd out && "$tool" ../fw.bin >../stdout)
[ "$(wc -l <stdout)" -eq 7 ] || { echo "expected 7 progress lines" >&2; cat stdout >&2; exit 1; }
for n in "${names[@]}"; do
  cmp "src/$n" "out/$n"
done

# The partition table survives.
sfdisk --dump out/mbr-xboot.bin 2>/dev/null | grep -q 'start=        2048, size=        8192, type=83'
# The file systems check clean and give their files back.
e2fsck -fn out/system.img >/dev/null
debugfs -R 'cat /etc/build.prop' out/system.img 2>/dev/null | cmp - tree/etc/build.prop
debugfs -R 'cat /bin/blob' out/system.img 2>/dev/null | cmp - tree/bin/blob
fsck.vfat -n out/vfat.bin >/dev/null
mtype -i out/vfat.bin ::/note.txt | cmp - note.txt
mcopy -i out/vfat.bin ::/blob blob.back && cmp blob.back tree/bin/blob
echo "real file systems: all seven outputs identical, both file systems clean"
