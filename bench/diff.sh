#!/usr/bin/env bash
# diff.sh - tarnifex-diff on two pairs of 1 GiB images. Two standard images that
# differ in one 4 KiB block of their system partition, near its end: against cmp
# of the two images, which stops at that block, and cmp -l | wc -l, which reads
# them whole and counts the bytes as the comparison does (goal: no slower). Two
# images whose system.img is a 1 GiB ext4 holding 400 MiB of files made sparse by
# img2simg, the file systems differing in one file: against simg2img of both
# partitions and cmp of what they expand to (goal: at least twice as fast). The
# peak memory of each run (goal: under 16 MiB, whatever the size).
#   bench/diff.sh [RUNS]      default 5 runs of each, in alternation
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
head -c 512 /dev/zero >mbr-xboot.bin
head -c $((4 * mib)) /dev/urandom >boot.img
cp boot.img recovery.img
head -c $mib /dev/urandom >userdata.img
head -c $mib /dev/urandom >cache.bin
head -c $mib /dev/urandom >vfat.bin

# The plain pair: 1 GiB in all, one 4 KiB block of system.img changed in b.bin.
head -c $((1013 * mib)) /dev/urandom >plain.img
parts=(mbr-xboot.bin boot.img recovery.img plain.img userdata.img cache.bin vfat.bin)
"$bin/tarnifex-pack" a.bin "${parts[@]}" >/dev/null
cp a.bin b.bin
system_at=$(($(stat -c %s mbr-xboot.bin) + 2 * 4 * mib + 1928))
head -c 4096 /dev/urandom | dd of=b.bin bs=1 seek=$((system_at + 1000 * mib)) conv=notrunc status=none

# The sparse pair: the same 400 MiB of files in 1 GiB, one small file changed.
mkdir -p tree/data tree/etc
for i in $(seq 100); do head -c $((4 * mib)) /dev/urandom >"tree/data/f$i"; done
printf 'build=one\n' >tree/etc/build.prop
mkfs.ext4 -q -F -L system -d tree one.raw 1G >/dev/null
rm -rf tree
cp --sparse=always one.raw two.raw
printf 'build=two\n' >build.prop
debugfs -w -R 'rm /etc/build.prop' two.raw >/dev/null 2>&1
debugfs -w -R 'write build.prop /etc/build.prop' two.raw >/dev/null 2>&1
img2simg one.raw one.img
img2simg two.raw two.img
rm one.raw two.raw
"$bin/tarnifex-pack" one.bin "${parts[@]/plain.img/one.img}" >/dev/null
"$bin/tarnifex-pack" two.bin "${parts[@]/plain.img/two.img}" >/dev/null

# Each run's status is 1, the images differing: only 2, trouble, fails it.
run_diff() { "$bin/tarnifex-diff" a.bin b.bin >out || [ $? -eq 1 ]; }
run_cmp() { cmp a.bin b.bin >out || [ $? -eq 1 ]; }
run_cmp_l() { cmp -l a.bin b.bin | wc -l >out; }
run_diff_sparse() { "$bin/tarnifex-diff" one.bin two.bin >out || [ $? -eq 1 ]; }
run_simg2img_cmp() { simg2img one.img x.raw && simg2img two.img y.raw && { cmp x.raw y.raw >out || [ $? -eq 1 ]; }; }
export -f run_diff run_cmp run_cmp_l run_diff_sparse run_simg2img_cmp
export bin

run_diff && cat out
run_diff_sparse && cat out
fresh() { rm -f out x.raw y.raw; }
time_methods "$runs" diff cmp cmp_l diff_sparse simg2img_cmp

machine "$work"
echo "plain pair: $(stat -c %s a.bin) bytes each, one 4 KiB block apart;" \
  "sparse pair: system.img $(stat -c %s one.img) bytes, 1 GiB expanded; $runs runs each, medians (min-max):"
report diff cmp cmp_l
report diff_sparse simg2img_cmp
echo "peak resident memory:"
for how in diff diff_sparse cmp simg2img_cmp; do
  fresh
  /usr/bin/time -f %M -o rss bash -c "run_$how"
  printf '  %-13s %s KiB\n' "$how" "$(cat rss)"
done
