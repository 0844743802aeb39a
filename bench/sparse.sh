#!/usr/bin/env bash
# sparse.sh - the sparse round trip on a 1 GiB ext4 holding 400 MiB of files, made
# sparse by img2simg as system.img of a standard image: tarnifex-cat NAME.raw
# against simg2img of the same partition (goal: no slower); packing NAME.raw=FILE,
# unchanged and with 4 MiB changed, against img2simg of the same file plus the pack
# (goal: no slower than that pair); the peak memory of each (goal: under 16 MiB);
# and the listing's time on that image against one whose system.img expands to
# 16 MiB (goal: flat in the image's size).
#   bench/sparse.sh [RUNS]      default 5 runs of each, in alternation
set -euo pipefail
runs=${1:-5}
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/deps.sh build img2simg=android-sdk-libsparse-utils simg2img=android-sdk-libsparse-utils \
  /usr/bin/time=time >/dev/null
cmake --workflow --preset release >/dev/null
bin=$top/build/release
. "$top/bench/lib.sh"

cd "$work"
mib=$((1 << 20))
# The file system: 400 MiB of random files in 1 GiB.
mkdir -p tree/data
for i in $(seq 100); do head -c $((4 * mib)) /dev/urandom >"tree/data/f$i"; done
mkfs.ext4 -q -F -L system -d tree system.raw 1G
img2simg system.raw system.img
mkfs.ext4 -q -F -L small small.raw 16M
img2simg small.raw small.img
rm -rf tree small.raw
head -c 512 /dev/zero >mbr-xboot.bin
head -c 4096 /dev/urandom >boot.img
cp boot.img recovery.img
head -c $mib /dev/urandom >userdata.img
head -c $mib /dev/urandom >cache.bin
head -c $mib /dev/urandom >vfat.bin
parts=(mbr-xboot.bin boot.img recovery.img system.img userdata.img cache.bin vfat.bin)
"$bin/tarnifex-pack" fw.bin "${parts[@]}" >/dev/null
"$bin/tarnifex-pack" small.bin "${parts[@]/system.img/small.img}" >/dev/null
"$bin/tarnifex-cat" fw.bin system.img.raw >expanded.raw
cmp expanded.raw system.raw
# The same file system with 4 MiB of one file's bytes changed, in place.
cp --sparse=always expanded.raw changed.raw
block=$(debugfs -R 'bmap /data/f50 0' changed.raw 2>/dev/null)
head -c $((4 * mib)) /dev/urandom | dd of=changed.raw bs=4096 seek="$block" conv=notrunc status=none

run_cat() { "$bin/tarnifex-cat" fw.bin system.img.raw >out.raw; }
run_simg2img() { simg2img system.img out.raw; }
run_pack_same() { "$bin/tarnifex-pack" --like fw.bin out.bin system.img.raw=expanded.raw >/dev/null; }
run_img2simg_same() {
  img2simg expanded.raw out.img && "$bin/tarnifex-pack" --like fw.bin out.bin system.img=out.img >/dev/null
}
run_pack_changed() { "$bin/tarnifex-pack" --like fw.bin out.bin system.img.raw=changed.raw >/dev/null; }
run_img2simg_changed() {
  img2simg changed.raw out.img && "$bin/tarnifex-pack" --like fw.bin out.bin system.img=out.img >/dev/null
}
run_list_large() { "$bin/tarnifex-list" fw.bin >/dev/null; }
run_list_small() { "$bin/tarnifex-list" small.bin >/dev/null; }
export -f run_cat run_simg2img run_pack_same run_img2simg_same run_pack_changed run_img2simg_changed \
  run_list_large run_list_small
export bin

# Unchanged, the round trip gives the image back byte for byte.
run_pack_same && cmp out.bin fw.bin
fresh() { rm -f out.raw out.img out.bin; }
time_methods "$runs" cat simg2img pack_same img2simg_same pack_changed img2simg_changed list_large list_small

machine "$work"
echo "system.img: $(stat -c %s system.img) bytes sparse, 1 GiB expanded; $runs runs each, medians (min-max):"
report cat simg2img
report pack_same img2simg_same
report pack_changed img2simg_changed
report list_large list_small
echo "peak resident memory:"
for how in cat pack_same pack_changed; do
  fresh
  /usr/bin/time -f %M -o rss bash -c "run_$how"
  printf '  %-13s %s KiB\n' "$how" "$(cat rss)"
done
