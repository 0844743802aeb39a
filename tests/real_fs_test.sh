#!/usr/bin/env bash
# real_fs_test.sh - a standard image built from real content: an MBR made by sfdisk,
# an ext4 file system (system.img), a FAT file system (vfat.bin) and random data for
# the rest. The listing must name the partition table and both file systems with
# their labels and UUIDs; every output must equal its source, and packing the
# outputs back must give the image again. Then the whole cycle: change a file in
# each file system, pack, take the new image apart; both must check clean and
# read back changed.
#   real_fs_test.sh TARNIFEX TARNIFEX_LIST TARNIFEX_PACK PACK_IMAGE
set -euo pipefail
tool=$1
list=$2
repack=$3
pack=$4
for cmd in sfdisk mkfs.ext4 e2fsck debugfs mkfs.vfat fsck.vfat mcopy mtype jq; do
  command -v "$cmd" >/dev/null || PATH=$PATH:/sbin:/usr/sbin
  command -v "$cmd" >/dev/null || { echo "missing $cmd: run scripts/deps.sh" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir src out

# The MBR: a partition table written by sfdisk onto a sparse disk file.
truncate -s 64M disk
printf 'label: dos\nlabel-id: 0x5eed1e55\nstart=2048, size=8192, type=83\nstart=10240, size=4096, type=c\n' |
  sfdisk --quiet disk
head -c 512 disk >src/mbr-xboot.bin

# system.img: ext4 filled from a folder.
mkdir -p tree/etc tree/bin
printf 'build=demo\nversion=1.0\n' >tree/etc/build.prop
head -c 300000 /dev/urandom >tree/bin/blob
mkfs.ext4 -q -F -d tree -b 1024 -L sysroot -U 0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d src/system.img 4M

# vfat.bin: FAT filled with mcopy.
mkfs.vfat -n FIRMWARE -i 1234abcd -C src/vfat.bin 2048 >/dev/null
printf 'hello from the fat side\n' >note.txt
mcopy -i src/vfat.bin note.txt tree/bin/blob ::/

for p in boot.img:700001 recovery.img:300000 userdata.img:1048577 cache.bin:1023; do
  head -c "${p#*:}" /dev/urandom >"src/${p%%:*}"
done

names=(mbr-xboot.bin boot.img recovery.img system.img userdata.img cache.bin vfat.bin)
"$pack" fw.bin "${names[@]/#/src/}"

# What the listing sees: libblkid's type, label and UUID of each partition that
# has them. An emulator refuses the probe its system-call filter: there the
# listing probes only when told to.
sandbox=()
[ -z "${TARNIFEX_EMULATED:-}" ] || sandbox=(--no-sandbox)
contents() {
  "$list" "${sandbox[@]}" --json "$1" | jq -r '.partitions[] | [.name, .blkid_type // "-", .label // "-", .uuid // "-"] | join(" ")'
}
contents fw.bin >listed
cat >expected <<'LIST'
mbr-xboot.bin dos - 5eed1e55
boot.img - - -
recovery.img - - -
system.img ext4 sysroot 0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d
userdata.img - - -
cache.bin - - -
vfat.bin vfat FIRMWARE 1234-ABCD
LIST
diff expected listed || { echo "the listing differs" >&2; exit 1; }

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

# Nothing changed: the outputs pack back into the image, byte for byte.
(cd out && "$repack" --like ../fw.bin ../same.bin >/dev/null)
cmp fw.bin same.bin

# The cycle: change a file in each file system, pack, take the new image apart.
printf 'build=changed\nversion=2.0\n' >build.prop
debugfs -w -R 'rm /etc/build.prop' out/system.img >/dev/null 2>&1
debugfs -w -R 'write build.prop /etc/build.prop' out/system.img >/dev/null 2>&1
printf 'changed on the fat side\n' >note.txt
mcopy -o -i out/vfat.bin note.txt ::/note.txt
(cd out && "$repack" --like ../fw.bin ../new.bin >../packed)
[ "$(wc -l <packed)" -eq 7 ] || { echo "expected 7 progress lines" >&2; cat packed >&2; exit 1; }
contents new.bin | diff expected - || { echo "the new image lists differently" >&2; exit 1; }
mkdir again
(cd again && "$tool" ../new.bin >/dev/null)
e2fsck -fn again/system.img >/dev/null
fsck.vfat -n again/vfat.bin >/dev/null
debugfs -R 'cat /etc/build.prop' again/system.img 2>/dev/null | cmp - build.prop
mtype -i again/vfat.bin ::/note.txt | cmp - note.txt
debugfs -R 'cat /bin/blob' again/system.img 2>/dev/null | cmp - tree/bin/blob
for n in boot.img recovery.img userdata.img cache.bin mbr-xboot.bin; do
  cmp "src/$n" "again/$n"
done
echo "real file systems: listed, all seven outputs identical, repacked byte for byte, changed and repacked clean"
