#!/usr/bin/env bash
# list.sh - how fast tarnifex-list lists an image, and how much of it it reads,
# on the realistic image the tests use (boot images by mkbootimg, a sparse
# ext4 by img2simg, ext4, FAT), and on a 1 MiB image and a sparse one of
# 4 GiB - 1 that hold the same seven partitions (an MBR, ext4 in system.img,
# vfat in vfat.bin; userdata.img takes the difference in size). Against what a user does by hand: blkid -p once per
# partition, with its start and size, and file -b on each partition's bytes,
# cut out with dd. The listing reads only the header and what the libraries
# need of each partition, so its time should not grow with the image's size.
#   bench/list.sh [RUNS]      default 21 runs of each, in alternation
set -euo pipefail
runs=${1:-21}
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/deps.sh build strace=strace sfdisk=fdisk mkfs.ext4=e2fsprogs mkfs.vfat=dosfstools blkid=util-linux \
  file=file mkbootimg=mkbootimg img2simg=android-sdk-libsparse-utils jq=jq >/dev/null
PATH=$PATH:/usr/sbin:/sbin
cmake --workflow --preset release >/dev/null
bin=$top/build/release/tarnifex-list
. "$top/bench/lib.sh"
. "$top/tests/realistic_image.sh"

mkdir "$work/real"
(cd "$work/real" && realistic_image "$top/build/release/tarnifex-pack")
cd "$work"
mv real/fw.bin real.img
# Where its partitions start and how long they are, as the listing states them.
"$bin" --json real.img | jq -r '.partitions[].start' >real.img.starts
"$bin" --json real.img | jq -r '.partitions[].size' >real.img.sizes

# The partitions' contents, the same in both images.
truncate -s 64M disk
printf 'label: dos\nstart=2048, size=8192, type=83\n' | sfdisk --quiet disk
head -c 512 disk >mbr-xboot.bin
mkdir tree && echo demo >tree/build.prop
mkfs.ext4 -q -F -d tree -L system system.img 512K >/dev/null 2>&1
mkfs.vfat -n FIRMWARE -C vfat.bin 160 >/dev/null
for p in boot.img:65536 recovery.img:65536 cache.bin:32768; do head -c "${p#*:}" /dev/urandom >"${p%%:*}"; done
names=(mbr-xboot.bin boot.img recovery.img system.img userdata.img cache.bin vfat.bin)

# make_image PATH TOTAL: the seven partitions, userdata.img taking what the
# others leave of TOTAL; written sparse, so userdata.img costs no disk.
make_image() {
  local path=$1 total=$2 sizes=() rest=$2 i
  for n in "${names[@]}"; do
    if [ "$n" = userdata.img ]; then sizes+=(0); else sizes+=("$(stat -c %s "$n")"); fi
    rest=$((rest - ${sizes[-1]}))
  done
  sizes[4]=$((rest - 1928))
  mapfile -t at < <(starts "${sizes[@]}")
  header "$total" "${at[@]:0:7}" >"$path"
  for i in 0 1 2 3 5 6; do
    dd if="${names[i]}" of="$path" bs=64K seek="${at[i]}" oflag=seek_bytes conv=notrunc status=none
  done
  truncate -s "$total" "$path"
  printf '%s\n' "${at[@]:0:7}" >"$path.starts"
  printf '%s\n' "${sizes[@]}" >"$path.sizes"
}
make_image small.img $((1 << 20))
make_image big.img $((4 * (1 << 30) - 1))
"$bin" small.img >/dev/null
"$bin" big.img >/dev/null

by_hand() {
  local starts sizes i
  mapfile -t starts <"$1.starts"
  mapfile -t sizes <"$1.sizes"
  for i in "${!starts[@]}"; do
    blkid -p -O "${starts[i]}" -S "${sizes[i]}" "$1" >/dev/null || true
  done
}
file_by_hand() {
  local starts sizes i
  mapfile -t starts <"$1.starts"
  mapfile -t sizes <"$1.sizes"
  for i in "${!starts[@]}"; do
    dd if="$1" bs=64K iflag=skip_bytes,count_bytes skip="${starts[i]}" count="${sizes[i]}" status=none 2>/dev/null |
      file -b - >/dev/null || true
  done
}
export -f by_hand file_by_hand
export bin

# Seconds of wall time for one run of a command, read from bash's own clock.
seconds() {
  local start end
  start=$EPOCHREALTIME
  "$@" >/dev/null
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }'
}
declare -A took
for ((r = 0; r < runs; r++)); do
  for img in real small big; do
    took[list-$img]+="$(seconds "$bin" $img.img) "
    took[blkid-$img]+="$(seconds by_hand $img.img) "
    took[file-$img]+="$(seconds file_by_hand $img.img) "
  done
done

# Bytes read by the command and every process it starts.
bytes_read() {
  strace -f -qq -e trace=read,pread64 -e signal=none -o "$work/strace" "$@" >/dev/null 2>&1 || true
  awk '{ n = $NF } n ~ /^[0-9]+$/ { sum += n } END { print sum + 0 }' "$work/strace"
}

machine "$work"
echo "$runs runs each in alternation; medians (min-max) in ms, and bytes read:"
for how in list blkid file; do
  for img in real small big; do
    what="tarnifex-list"
    cmd=("$bin" "$img.img")
    case $how in
    blkid) what="blkid -p x7" cmd=(bash -c "by_hand $img.img") ;;
    file) what="dd|file -b x7" cmd=(bash -c "file_by_hand $img.img") ;;
    esac
    case $img in real) size=real ;; small) size=1MiB ;; big) size=4GiB-1 ;; esac
    printf '  %-13s %-7s %7.2f ms (%s)   %9s bytes read\n' "$what" "$size" \
      "$(awk -v s="$(median "${took[$how-$img]}")" 'BEGIN { print s * 1000 }')" \
      "$(tr ' ' '\n' <<<"${took[$how-$img]}" | awk 'NF { print $1 * 1000 }' | paste -sd' ' | { read -r l; spread "$l"; })" \
      "$(bytes_read "${cmd[@]}")"
  done
done
printf '  list 4GiB-1 / list 1MiB: %s\n' "$(ratio "$(median "${took[list-big]}")" "$(median "${took[list-small]}")")"
for img in real big; do
  printf '  %-6s list / blkid by hand: %s   list / file by hand: %s\n' "$img" \
    "$(ratio "$(median "${took[list-$img]}")" "$(median "${took[blkid-$img]}")")" \
    "$(ratio "$(median "${took[list-$img]}")" "$(median "${took[file-$img]}")")"
done
echo "what it found in the 4 GiB - 1 image:"
"$bin" --long big.img
