#!/usr/bin/env bash
# mount.sh - how fast a partition reads through tarnifex-mount: a 1 GiB partition
# read whole (dd bs=1M of the mounted file to /dev/null), the first read after
# the kernel's cache of it is dropped and the following ones, against dd of the
# same range of the image with byte offsets; 4 KiB reads at random places, one
# reader (pread from python) and four at once (fio), against the same on the
# image; the kernel's read-ahead window for the mount, which bounds its
# requests; and the mount's peak memory. Then a hostile image: 239 partitions
# behind one sparse table of 262144 chunks, the time until it is mounted and
# the mount's peak memory (bound: 64 MiB). Needs root or fusermount3, and
# /dev/fuse; the first reads need root (to drop the page cache).
# Goals: following reads within 1.5x of dd, first reads within 2x, four
# random readers at 0.8x of the image's rate or better.
#   bench/mount.sh [RUNS]      default 5 runs of each
set -euo pipefail
runs=${1:-5}
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/deps.sh build /usr/bin/time=time python3=python3 fio=fio >/dev/null
cmake --workflow --preset release >/dev/null
bin=$top/build/release/tarnifex-mount
. "$top/bench/lib.sh"

cd "$work"
mib=$((1 << 20))
gib=$((1 << 30))
# Seven partitions; the fourth holds 1 GiB of random data.
sizes=(512 $((16 * mib)) $((8 * mib)) "$gib" $((4 * mib)) $((1 * mib)) $((4 * mib)))
mapfile -t at < <(starts "${sizes[@]}")
total=${at[7]}
header "$total" "${at[@]:0:7}" >fw.bin
for i in 0 1 2 3 4 5 6; do
  head -c "${sizes[i]}" /dev/urandom | dd of=fw.bin bs=1M seek="${at[i]}" oflag=seek_bytes conv=notrunc status=none
done
start=${at[3]}
size=${sizes[3]}
mkdir m
unmount() { fusermount3 -u m 2>/dev/null || umount m; }
trap 'unmount 2>/dev/null || true; rm -rf "$work"' EXIT
# In the foreground, under time, so that its peak memory is known at the end.
/usr/bin/time -f %M -o rss "$bin" -f fw.bin m &
for _ in $(seq 100); do [ -e m/system.img ] && break; sleep 0.05; done
cmp m/system.img <(dd if=fw.bin bs=1M iflag=skip_bytes,count_bytes skip="$start" count="$size" status=none)

drop() { sync && echo 3 >/proc/sys/vm/drop_caches; }
seconds() {
  local s=$EPOCHREALTIME
  "$@"
  awk -v a="$s" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'
}
read_mount() { dd if=m/system.img of=/dev/null bs=1M status=none; }
read_image() { dd if=fw.bin of=/dev/null bs=1M iflag=skip_bytes,count_bytes skip="$start" count="$size" status=none; }
declare -A took
for ((r = 0; r < runs; r++)); do
  # First reads: the cache of the image and of the mounted file dropped.
  drop
  took[mount-first]+="$(seconds read_mount) "
  took[mount-next]+="$(seconds read_mount) "
  drop
  took[image-first]+="$(seconds read_image) "
  took[image-next]+="$(seconds read_image) "
done
# 4 KiB reads at 20000 random places, from the cache.
random_reads() {
  python3 - "$1" "$2" "$3" <<'EOF'
import os, random, sys, time
path, start, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
fd = os.open(path, os.O_RDONLY)
rng = random.Random(1)
places = [start + rng.randrange(0, size // 4096) * 4096 for _ in range(20000)]
t = time.perf_counter()
for p in places:
    os.pread(fd, 4096, p)
print(f"{(time.perf_counter() - t) / len(places) * 1e6:.1f}")
EOF
}
read_mount
read_image
random_mount=$(random_reads m/system.img 0 "$size")
random_image=$(random_reads fw.bin "$start" "$size")
# Four readers at once, 4 KiB at random places for 5 s each, from the cache:
# their summed rate in MiB/s.
four_readers() {
  fio --name=r --filename="$1" --offset="$2" --size="$size" --rw=randread --bs=4k --numjobs=4 \
    --time_based --runtime=5 --group_reporting --ioengine=psync --output-format=json |
    python3 -c 'import json, sys; print(round(json.load(sys.stdin)["jobs"][0]["read"]["bw"] / 1024))'
}
four_mount=$(four_readers m/system.img 0)
four_image=$(four_readers fw.bin "$start")
# The kernel's read-ahead window for the mount, which bounds its read requests.
readahead=$(cat "/sys/class/bdi/$(mountpoint -d m)/read_ahead_kb" 2>/dev/null || echo "?")
unmount
wait

# 477 partitions, every other one the same sparse table of 262144 chunks (fill
# and don't-care in turn, 1 GiB expanded) and the others of negative size.
python3 - <<'EOF'
import struct
chunks = 262144
table = bytearray(struct.pack('<IHHHHIIII', 0xED26FF3A, 1, 0, 28, 12, 4096, chunks, chunks, 0))
for k in range(chunks):
    if k % 2 == 0:
        table += struct.pack('<HHII', 0xCAC2, 0, 1, 16) + b'\xa5' * 4
    else:
        table += struct.pack('<HHII', 0xCAC3, 0, 1, 12)
start, end = 1928, 1928 + len(table)
offsets = b''.join(struct.pack('<I', (start, end)[i % 2]) for i in range(477))
head = b'WUG\0' + struct.pack('<IIII', 477, 0, 0, end) + offsets
open('hostile.bin', 'wb').write(head + b'\0' * (start - len(head)) + table)
EOF
mkdir h
began=$EPOCHREALTIME
/usr/bin/time -f %M -o hostile-rss "$bin" -f hostile.bin h &
for _ in $(seq 600); do [ -e h/hostile.bin.477.raw ] && break; sleep 0.01; done
hostile_took=$(awk -v a="$began" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
dd if=h/hostile.bin.239.raw of=/dev/null bs=1M status=none
fusermount3 -u h 2>/dev/null || umount h
wait

machine "$work"
echo "1 GiB partition of a $((total / mib)) MiB image, $runs runs, medians (min-max) in s:"
for what in mount-first image-first mount-next image-next; do
  printf '  %-12s %.3f (%s)\n' "$what" "$(median "${took[$what]}")" "$(spread "${took[$what]}")"
done
printf '  first read mount/dd %s   following reads mount/dd %s\n' \
  "$(ratio "$(median "${took[mount-first]}")" "$(median "${took[image-first]}")")" \
  "$(ratio "$(median "${took[mount-next]}")" "$(median "${took[image-next]}")")"
echo "4 KiB reads at random places, from the cache: mount $random_mount us, pread on the image $random_image us"
echo "four readers at random places, from the cache: mount $four_mount MiB/s, image $four_image MiB/s" \
  "(mount/image $(ratio "$four_mount" "$four_image"))"
echo "read-ahead window of the mount: $readahead KiB (as root the mount raises it to 256; an ordinary" \
  "user's mount keeps the kernel's 128)"
echo "peak resident memory of tarnifex-mount: $(cat rss) KiB"
echo "239 partitions behind one table of 262144 chunks: mounted in $hostile_took s, one read whole," \
  "peak resident memory $(cat hostile-rss) KiB"
