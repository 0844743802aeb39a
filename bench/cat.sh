#!/usr/bin/env bash
# cat.sh - how fast tarnifex-cat takes one 1 GiB partition out of a 4 GiB image into
# a file, against what a user does by hand: dd with the partition's start and
# size in bytes. Then its peak memory, on a 1 MiB partition and on the 1 GiB one,
# and the bytes it reads.
#   bench/cat.sh [RUNS]      default 7 runs of each, in alternation
set -euo pipefail
runs=${1:-7}
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/deps.sh build strace=strace /usr/bin/time=time >/dev/null
cmake --workflow --preset release >/dev/null
bin=$top/build/release/tarnifex-cat
. "$top/bench/lib.sh"

cd "$work"
mib=$((1 << 20))
gib=$((1 << 30))
# Seven partitions of a 4 GiB - 1 image: the fourth holds 1 GiB of random data,
# the others are small, and userdata.img (the fifth) is a hole for the rest.
sizes=(512 $((16 * mib)) $((8 * mib)) "$gib" 0 $((1 * mib)) $((4 * mib)))
total=$((4 * gib - 1))
rest=$total
for s in "${sizes[@]}"; do rest=$((rest - s)); done
sizes[4]=$((rest - 1928))
mapfile -t at < <(starts "${sizes[@]}")
header "$total" "${at[@]:0:7}" >fw.bin
for i in 0 1 2 3 5 6; do
  head -c "${sizes[i]}" /dev/urandom | dd of=fw.bin bs=1M seek="${at[i]}" oflag=seek_bytes conv=notrunc status=none
done
truncate -s "$total" fw.bin
start=${at[3]}
size=${sizes[3]}

run_cat() { "$bin" fw.bin 4 >out.img; }
run_dd() { dd if=fw.bin of=out.img bs=1M iflag=skip_bytes,count_bytes skip="$start" count="$size" status=none; }
export -f run_cat run_dd
export bin start size

# The two give the same bytes.
run_cat && mv out.img by-cat.img
run_dd && cmp out.img by-cat.img
rm -f out.img by-cat.img

# Every output is new: neither pays for freeing an old one.
fresh() { rm -f out.img; }
time_methods "$runs" cat dd
rm -f out.img

machine "$work"
echo "partition 4 (1 GiB) of a 4 GiB - 1 image to a file, $runs runs each in alternation, medians (min-max):"
report cat dd

echo "peak resident memory of tarnifex-cat:"
for part in 6 4; do
  kib=$(/usr/bin/time -f %M "$bin" fw.bin "$part" 2>&1 >out.img | tail -n 1)
  printf '  partition %s (%s bytes)  %s KiB\n' "$part" "${sizes[part - 1]}" "$kib"
done
rm -f out.img
# Bytes read in user space: the kernel's copy reads none there.
strace -c -o strace.txt -e trace=read,copy_file_range,sendfile "$bin" fw.bin 4 >out.img
awk '$NF ~ /^(read|copy_file_range|sendfile)$/ { printf "  %s: %s calls\n", $NF, $4 }' strace.txt
