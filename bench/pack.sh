#!/usr/bin/env bash
# pack.sh - how fast tarnifex-pack puts a 1 GiB image of seven parts together,
# against what a user does by hand (the header written with a small script,
# then cat of the parts) and cp of the finished image (the kernel's copy, the
# floor). The packer syncs the image to disk before it renames it into place,
# which neither of the others does: each is timed again followed by sync FILE,
# the same work. Then its peak memory on 1 MiB and on 1 GiB of parts.
#   bench/pack.sh [RUNS]      default 7 runs of each, in alternation
set -euo pipefail
runs=${1:-7}
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/deps.sh build /usr/bin/time=time >/dev/null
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

run_pack() { (cd big && "$bin" ../new.img "${names[@]}" >/dev/null); }
run_by_hand() {
  local at
  mapfile -t at < <(starts "${sizes[@]}")
  {
    header "${at[7]}" "${at[@]:0:7}"
    (cd big && cat "${names[@]}")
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

declare -A wall cpu
for ((r = 0; r < runs; r++)); do
  for how in pack by_hand cp by_hand_sync cp_sync; do
    # Every output is new: none of them pays for freeing an old one.
    rm -f copy.img by-hand.img new.img
    sync
    /usr/bin/time -f '%e %U %S' -o time bash -c "names=($names_list); sizes=($sizes_list); run_$how"
    read -r e u s <time
    wall[$how]+="$e "
    cpu[$how]+="$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }') "
  done
done

machine "$work"
echo "1 GiB of seven parts, $runs runs each in alternation, medians (min-max):"
for how in pack by_hand cp by_hand_sync cp_sync; do
  printf '  %-12s wall %.2f s (%s)   cpu %.2f s (%s)\n' "$how" "$(median "${wall[$how]}")" "$(spread "${wall[$how]}")" \
    "$(median "${cpu[$how]}")" "$(spread "${cpu[$how]}")"
done
for other in by_hand cp by_hand_sync cp_sync; do
  printf '  pack/%-12s wall %s   cpu %s\n' "$other" \
    "$(ratio "$(median "${wall[pack]}")" "$(median "${wall[$other]}")")" \
    "$(ratio "$(median "${cpu[pack]}")" "$(median "${cpu[$other]}")")"
done
echo "peak resident memory of tarnifex-pack:"
for set in small big; do
  kib=$(cd "$set" && /usr/bin/time -f %M "$bin" ../mem.img "${names[@]}" 2>&1 >/dev/null | tail -n 1)
  printf '  %-5s parts  %s KiB\n' "$set" "$kib"
done
