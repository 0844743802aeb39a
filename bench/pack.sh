#!/usr/bin/env bash
# pack.sh - how fast tarnifex-pack puts a 1 GiB image of seven parts together,
# against what a user does by hand (the header written with a small script,
# then cat of the parts) and cp of the finished image (the kernel's copy, the
# floor). The packer syncs the image to disk before it renames it into place,
# which neither of the others does: each is timed again followed by sync FILE,
# the same work. Then its peak memory on 1 MiB and on 1 GiB of parts.
# Then sparse parts, as mkfs.ext4 and mkfs.vfat make them (1 GiB apparent, a
# few MiB of data): the disk the image takes against the parts', and the time
# against cp --sparse=auto of the finished image followed by sync.
#   bench/pack.sh [RUNS]      default 7 runs of each, in alternation
set -euo pipefail
runs=${1:-7}
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/deps.sh build /usr/bin/time=time sfdisk=fdisk >/dev/null
PATH=$PATH:/usr/sbin:/sbin
cmake --workflow --preset release >/dev/null
bin=$top/build/release/tarnifex-pack
. "$top/bench/lib.sh"

cd "$work"

mib=$((1 << 20))
names=(mbr-xboot.bin boot.img recovery.img system.img userdata.img cache.bin vfat.bin)
# The partitions of bench.sh's image: 1 GiB in all, the fourth above 512 MiB.
sizes=(512 $((16 * mib + 4097)) $((24 * mib + 333)) $((600 * mib + 77)) $((180 * mib + 12345)) $((9 * mib)))
sizes+=($(((1 << 30) - 1928 - sizes[0] - sizes[1] - sizes[2] - sizes[3] - sizes[4] - sizes[5])))
mkdir big small
for i in "${!names[@]}"; do
  head -c "${sizes[i]}" /dev/urandom >"big/${names[i]}"
  head -c $((sizes[i] / 1024)) /dev/urandom >"small/${names[i]}"
done

# Run by bash -c, which gets the lists of names and sizes, not the arrays.
run_pack() { (cd big && "$bin" ../new.img $names_list >/dev/null); }
run_by_hand() {
  local at
  mapfile -t at < <(starts $sizes_list)
  {
    header "${at[7]}" "${at[@]:0:7}"
    (cd big && cat $names_list)
  } >by-hand.img
}
run_cp() { cp packed.img copy.img; }
run_by_hand_sync() { run_by_hand && sync by-hand.img; }
run_cp_sync() { run_cp && sync copy.img; }
export -f run_pack run_by_hand run_cp run_by_hand_sync run_cp_sync header le32 starts
export bin work
export names_list="${names[*]}" sizes_list="${sizes[*]}"

# The packer's image, which cp copies; the by-hand one must be the same.
(cd big && "$bin" ../packed.img "${names[@]}" >/dev/null)
run_by_hand
cmp packed.img by-hand.img

# Every output is new: none of them pays for freeing an old one.
fresh() { rm -f copy.img by-hand.img new.img; }
time_methods "$runs" pack by_hand cp by_hand_sync cp_sync

machine "$work"
echo "1 GiB of seven parts, $runs runs each in alternation, medians (min-max):"
report pack by_hand cp by_hand_sync cp_sync
echo "peak resident memory of tarnifex-pack:"
for set in small big; do
  kib=$(cd "$set" && /usr/bin/time -f %M "$bin" ../mem.img "${names[@]}" 2>&1 >/dev/null | tail -n 1)
  printf '  %-5s parts  %s KiB\n' "$set" "$kib"
done

# Sparse parts: the file systems' own holes, and little data in them.
mkdir sparse
mkdir -p tree/etc tree/bin
printf 'build=bench\n' >tree/etc/build.prop
head -c $((3 * mib)) /dev/urandom >tree/bin/blob
truncate -s 64M sparse/disk
printf 'label: dos\nstart=2048, size=8192, type=83\n' | sfdisk --quiet sparse/disk
head -c 512 sparse/disk >sparse/mbr-xboot.bin && rm sparse/disk
head -c $((8 * mib)) /dev/urandom >sparse/boot.img
head -c $((4 * mib)) /dev/urandom >sparse/recovery.img
mkfs.ext4 -q -F -L system -d tree sparse/system.img 512M >/dev/null
mkfs.ext4 -q -F -L userdata sparse/userdata.img 384M >/dev/null
mkfs.ext4 -q -F -L cache sparse/cache.bin 64M >/dev/null
mkfs.vfat -n FIRMWARE -C sparse/vfat.bin $((64 * 1024)) >/dev/null
kib() { du -k --apparent-size "$@" | awk '{ s += $1 } END { print s }'; }
allocated() { du -k "$@" | awk '{ s += $1 } END { print s }'; }
(cd sparse && "$bin" ../sparse.img "${names[@]}" >/dev/null)

run_sparse_pack() { (cd sparse && "$bin" ../new.img $names_list >/dev/null); }
run_cp_sparse_sync() { cp --sparse=auto sparse.img copy.img && sync copy.img; }
export -f run_sparse_pack run_cp_sparse_sync
time_methods "$runs" sparse_pack cp_sparse_sync
parts=$(cd sparse && allocated "${names[@]}")
echo "sparse parts: $(cd sparse && kib "${names[@]}") KiB apparent, $parts KiB allocated;" \
  "$runs runs each in alternation, medians (min-max):"
report sparse_pack cp_sparse_sync
# Extents that a file system has reserved but not written (mkfs.ext4's) count
# as allocated in the parts, yet hold no data: the image may take less.
echo "  image allocated: $(allocated sparse.img) KiB (cp --sparse of it: $(allocated copy.img) KiB); the parts'" \
  "and the header's: $((parts + 4)) KiB; image/parts $(ratio "$(allocated sparse.img)" $((parts + 4)))"
