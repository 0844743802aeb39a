#!/usr/bin/env bash
# mount_real_test.sh - tarnifex-mount on the image a user meets: an MBR made by
# sfdisk, boot and recovery images made by mkbootimg, an ext4 made sparse by
# img2simg, ext4 userdata and cache, FAT. Read-only, every file equals
# tarnifex-cat's output and writes are refused; the expanded system file equals
# simg2img's output and loop-mounts, showing a file put in before img2simg.
# With -w, debugfs writes a file into userdata through the mount: afterwards the
# image lists sound, the file reads back from tarnifex-cat's userdata, and every
# byte outside userdata is as it was. Needs root (the loop mount) and FUSE;
# skips (status 77) without them.
#   mount_real_test.sh TARNIFEX_MOUNT TARNIFEX_CAT TARNIFEX_LIST TARNIFEX_PACK
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mount_tool=$1
cat_tool=$2
list=$3
pack=$4
PATH=$PATH:/sbin:/usr/sbin
[ "$(id -u)" -eq 0 ] || { echo "skipped: the loop mount needs root"; exit 77; }
[ -w /dev/fuse ] || { echo "skipped: /dev/fuse is missing or not allowed here"; exit 77; }
[ -z "${TARNIFEX_EMULATED:-}" ] || { echo "skipped: the emulator passes no FUSE mount through"; exit 77; }
for cmd in simg2img debugfs losetup; do
  command -v "$cmd" >/dev/null || { echo "missing $cmd: run scripts/deps.sh test" >&2; exit 1; }
done

work=$(mktemp -d)
m=$work/m
loop=$work/loop
cleanup() {
  umount "$loop" 2>/dev/null || true
  fusermount3 -u "$m" 2>/dev/null || umount "$m" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
mkdir m loop

. "$here/realistic_image.sh"
realistic_image "$pack"
# The partitions, and the layers shown beside them: mkbootimg's version 0
# boot images' parts and command lines, the expanded system partition.
parts=(kernel ramdisk second cmdline)
names=(mbr-xboot.bin boot.img "${parts[@]/#/boot.img.}" recovery.img "${parts[@]/#/recovery.img.}" system.img
  system.img.raw userdata.img cache.bin vfat.bin)
cp fw.bin before.bin

# Read-only: names and bytes as tarnifex-cat's, writes refused.
"$mount_tool" fw.bin "$m"
[ "$(ls "$m" | sort | paste -sd' ')" = "$(printf '%s\n' "${names[@]}" | sort | paste -sd' ')" ] ||
  { ls -l "$m" >&2; exit 1; }
for n in "${names[@]}"; do
  "$cat_tool" fw.bin "$n" | cmp - "$m/$n"
done
if (echo x >"$m/boot.img") 2>/dev/null; then echo "a write went through a read-only mount" >&2; exit 1; fi
simg2img system.img expanded.raw
cmp expanded.raw "$m/system.img.raw"
mount -o loop,ro "$m/system.img.raw" "$loop"
grep -qx 'build=before-img2simg' "$loop/etc/build.prop"
umount "$loop"
fusermount3 -u "$m"

# -w: a file written into userdata's ext4 through the mount, in place.
"$mount_tool" -w fw.bin "$m"
printf 'written through the mount\n' >new.prop
debugfs -w -R "write new.prop /new.prop" "$m/userdata.img" >/dev/null 2>&1
if (echo x >>"$m/userdata.img") 2>/dev/null; then echo "userdata grew" >&2; exit 1; fi
if (echo x >"$m/system.img.raw") 2>/dev/null; then echo "the expanded file took a write" >&2; exit 1; fi
fusermount3 -u "$m"
"$list" fw.bin >/dev/null
"$cat_tool" fw.bin userdata.img >userdata.out
debugfs -R "cat /new.prop" userdata.out 2>/dev/null | cmp - new.prop
# Every byte outside userdata's range is as it was.
start=$("$list" --json fw.bin | jq '.partitions[4].start')
size=$("$list" --json fw.bin | jq '.partitions[4].size')
cmp -n "$start" before.bin fw.bin
cmp -i "$((start + size))" before.bin fw.bin
cmp -s before.bin fw.bin && { echo "the write changed nothing" >&2; exit 1; }
echo "mount: a realistic image read, loop-mounted through its sparse partition, and changed in place"
