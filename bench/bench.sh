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
scripts/deps.sh strace=strace /usr/bin/time=time >/dev/null
cmake --workflow --preset release >/dev/null
bin=$top/build/release/tarnifex

# On disk, beside the user's own files, not in memory.
work=$(mktemp -d "${TMPDIR:-/var/tmp}/tarnifex-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

le32() { printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)))"; }

# make_image PATH TOTAL SIZE...: a header for the partitions of the sizes given,
# the last taking the rest, over random data; offsets are printed one per line.
make_image() {
  local path=$1 total=$2 at=1928 offsets=()
  shift 2
  for size in "$@"; do
    offsets+=("$at")
    at=$((at + size))
  done
  offsets+=("$at")
  {
    printf 'WUG\0'
    le32 ${#offsets[@]}
    le32 0
    le32 0
    le32 "$total"
    for o in "${offsets[@]}"; do le32 "$o"; done
    head -c $((1928 - 20 - 4 * ${#offsets[@]})) /dev/zero
    head -c $((total - 1928)) /dev/urandom
  } >"$path"
  printf '%s\n' "${offsets[@]}" >"$path.offsets"
}

gib=$((1 << 30))
mib=$((1 << 20))
# Seven partitions of uneven sizes, the fourth above 512 MiB; the last takes the rest.
make_image "$work/big.img" "$gib" 512 $((16 * mib + 4097)) $((24 * mib + 333)) $((600 * mib + 77)) \
  $((180 * mib + 12345)) $((9 * mib))
make_image "$work/small.img" "$mib" 512 $((16 * 1024 + 41)) $((24 * 1024 + 3)) $((600 * 1024 + 7)) \
  $((180 * 1024 + 5)) $((9 * 1024))

names=(mbr-xboot.bin boot.img recovery.img system.img userdata.img cache.bin vfat.bin)
mapfile -t offs <"$work/big.img.offsets"

run_tarnifex() { (cd "$work/out" && "$bin" ../big.img >/dev/null); }
run_dd() {
  local i end
  for i in "${!offs[@]}"; do
    if ((i + 1 < ${#offs[@]})); then end=${offs[i + 1]}; else end=$gib; fi
    dd if="$work/big.img" of="$work/out/${names[i]}" bs=1M iflag=skip_bytes,count_bytes \
      skip="${offs[i]}" count=$((end - offs[i])) status=none
  done
}
run_cp() { cp "$work/big.img" "$work/out/copy.img"; }

declare -A times
for ((r = 0; r < runs; r++)); do
  for how in tarnifex dd cp; do
    rm -rf "$work/out"
    mkdir "$work/out"
    sync
    start=$EPOCHREALTIME
    "run_$how"
    times[$how]+="$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }') "
  done
done
# The outputs of the last tarnifex run match dd's split.
rm -rf "$work/out" && mkdir "$work/out" && run_dd && mv "$work/out" "$work/by-dd"
mkdir "$work/out" && run_tarnifex
for n in "${names[@]}"; do cmp "$work/out/$n" "$work/by-dd/$n"; done
rm -rf "$work/out" "$work/by-dd"

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
spread() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.3f-%.3f", lo, hi }'; }
echo "machine: $(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo), $(df -hT "$work" | awk 'NR == 2 { print $2 }') file system"
echo "1 GiB image, $runs runs each, median seconds (min-max):"
for how in tarnifex dd cp; do
  printf '  %-9s %.3f  (%s)\n' "$how" "$(median "${times[$how]}")" "$(spread "${times[$how]}")"
done
t=$(median "${times[tarnifex]}")
awk -v t="$t" -v d="$(median "${times[dd]}")" -v c="$(median "${times[cp]}")" \
  'BEGIN { printf "  tarnifex/dd %.2f   tarnifex/cp %.2f\n", t / d, t / c }'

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
