#!/usr/bin/env bash
# bench.sh - how fast tarnifex takes a 1 GiB image apart, against what a user would
# do instead: the same split by hand with dd, and cp of the whole image (the
# kernel's in-kernel copy, the floor). Then its peak memory on a 1 MiB and on the
# 1 GiB image, and the read and write calls it makes on the 1 GiB image.
#   bench/bench.sh [RUNS]      default 7 runs of each, in alternation
set -euo pipefail
runs=${1:-7}
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/deps.sh build strace=strace /usr/bin/time=time >/dev/null
cmake --workflow --preset release >/dev/null
bin=$top/build/release/tarnifex

. "$top/bench/lib.sh"

# make_image PATH TOTAL SIZE...: a header for the partitions of the sizes given,
# the last taking the rest, over random data; offsets are printed one per line.
make_image() {
  local path=$1 total=$2
  shift 2
  starts "$@" >"$path.offsets"
  mapfile -t offsets <"$path.offsets"
  {
    header "$total" "${offsets[@]}"
    head -c $((total - 1928)) /dev/urandom
  } >"$path"
}

gib=$((1 << 30))
mib=$((1 << 20))
# Seven partitions of uneven sizes, the fourth above 512 MiB; the last takes the rest.
make_image "$work/big.img" "$gib" 512 $((16 * mib + 4097)) $((24 * mib + 333)) $((600 * mib + 77)) \
  $((180 * mib + 12345)) $((9 * mib))
make_image "$work/small.img" "$mib" 512 $((16 * 1024 + 41)) $((24 * 1024 + 3)) $((600 * 1024 + 7)) \
  $((180 * 1024 + 5)) $((9 * 1024))

run_tarnifex() { (cd "$work/out" && "$bin" ../big.img >/dev/null); }
run_dd() {
  local names=(mbr-xboot.bin boot.img recovery.img system.img userdata.img cache.bin vfat.bin) offs i end
  mapfile -t offs <"$work/big.img.offsets"
  for i in "${!names[@]}"; do
    if ((i + 1 < ${#names[@]})); then end=${offs[i + 1]}; else end=$gib; fi
    dd if="$work/big.img" of="$work/out/${names[i]}" bs=1M iflag=skip_bytes,count_bytes \
      skip="${offs[i]}" count=$((end - offs[i])) status=none
  done
}
run_cp() { cp "$work/big.img" "$work/out/copy.img"; }
export -f run_tarnifex run_dd run_cp
export work bin gib

fresh() { rm -rf "$work/out" && mkdir "$work/out"; }
time_methods "$runs" tarnifex dd cp
# The outputs of tarnifex match dd's split.
rm -rf "$work/out" && mkdir "$work/out" && run_dd && mv "$work/out" "$work/by-dd"
mkdir "$work/out" && run_tarnifex
for n in "$work"/by-dd/*; do cmp "$n" "$work/out/${n##*/}"; done
rm -rf "$work/out" "$work/by-dd"

machine "$work"
echo "1 GiB image, $runs runs each in alternation, medians (min-max):"
report tarnifex dd cp

echo "peak resident memory of tarnifex:"
for img in small big; do
  mkdir "$work/out"
  kib=$(cd "$work/out" && /usr/bin/time -f %M "$bin" "../$img.img" 2>&1 >/dev/null | tail -n 1)
  rm -rf "$work/out"
  printf '  %-5s image  %s KiB\n' "$img" "$kib"
done

mkdir "$work/out"
(cd "$work/out" && strace -c -o ../strace.txt -e trace=read,write "$bin" ../big.img >/dev/null)
calls() { awk -v s="$1" '$NF == s { print $4 }' "$work/strace.txt"; }
echo "system calls of tarnifex on the 1 GiB image ($((gib / mib)) MiB copied): $(calls read) reads, $(calls write) writes"
