#!/usr/bin/env bash
# tables.sh - sparse tables at their extremes, each a time that must follow what
# is written or used, not what a table claims:
# - tarnifex-pack NAME.raw=FILE from originals that claim terabytes past FILE's
#   end (a fill of 2^31 - 1 blocks of 4 KiB, blocks of 2^31 - 1 bytes, don't-care
#   of 2^31 - 1 blocks of 2 MiB over 3 MiB of FILE): each should take
#   milliseconds;
# - tarnifex-cat NAME.raw of 10 million one-byte raw chunks, to a file and to a
#   pipe, against simg2img (goal: no slower);
# - tarnifex-mount of an image of 17 tables of 2 million chunks each: the time
#   until the folder is there (goal: well under a second), the first stat of
#   one expanded file (which reads its table), and a SEEK_DATA with no data
#   after it on a table of 20 million chunks (goal: milliseconds).
# Needs FUSE for the last part (skipped without /dev/fuse).
#   bench/tables.sh [RUNS]      default 3 runs of each
set -euo pipefail
runs=${1:-3}
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/deps.sh build simg2img=android-sdk-libsparse-utils /usr/bin/time=time python3=python3 >/dev/null
cmake --workflow --preset release >/dev/null
bin=$top/build/release
. "$top/bench/lib.sh"

cd "$work"
# standard NAME TABLE: a standard image whose system.img is the sparse file
# TABLE, the other partitions a few bytes each.
standard() {
  python3 - "$1" "$2" <<'EOF'
import struct, sys
out, table = sys.argv[1], open(sys.argv[2], 'rb').read()
parts = [b'\0' * 512, b'b' * 4096, b'r' * 4096, table, b'u' * 4096, b'c' * 4096, b'v' * 4096]
at, offsets = 1928, []
for p in parts:
    offsets.append(at)
    at += len(p)
head = b'WUG\0' + struct.pack('<IIII', 7, 0, 0, at) + b''.join(struct.pack('<I', o) for o in offsets)
with open(out, 'wb') as f:
    f.write(head + b'\0' * (1928 - len(head)))
    for p in parts:
        f.write(p)
EOF
}
# sparse OUT BLOCK BLOCKS CHUNKS...: a sparse file of BLOCKS blocks of BLOCK
# bytes, its chunks given as TYPE:COUNT (fill words 0x04030201).
sparse() {
  python3 - "$@" <<'EOF'
import struct, sys
out, block, blocks, chunks = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]
body = b''
for c in chunks:
    kind, n = c.split(':')
    n = int(n)
    if kind == 'fill':
        body += struct.pack('<HHII', 0xCAC2, 0, n, 16) + b'\x01\x02\x03\x04'
    else:
        body += struct.pack('<HHII', 0xCAC3, 0, n, 12)
open(out, 'wb').write(struct.pack('<IHHHHIIII', 0xED26FF3A, 1, 0, 28, 12, block, blocks, len(chunks), 0) + body)
EOF
}
# seconds COMMAND: how long a shell command takes; its output goes nowhere.
seconds() {
  local s=$EPOCHREALTIME
  bash -c "$1" >/dev/null
  awk -v a="$s" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'
}
best() { tr ' ' '\n' <<<"$1" | grep . | sort -g | head -n 1; }

machine "$work"
echo "packing NAME.raw=FILE from originals that claim terabytes, best of $runs (s):"
: >empty
head -c $((3 << 20)) /dev/urandom >three-mib
sparse fill8t.simg 4096 2147483647 fill:2147483647
sparse bigblocks.simg 2147483647 3 fill:3
sparse dontcare.simg 2097152 2147483647 dontcare:2147483647
for c in "fill8t empty 8 TiB of fill, an empty FILE" "bigblocks empty blocks of 2^31 - 1 bytes, an empty FILE" \
  "dontcare three-mib 4 PiB of don't-care, 3 MiB of FILE"; do
  read -r name file what <<<"$c"
  standard "$name.bin" "$name.simg"
  took=""
  for ((r = 0; r < runs; r++)); do
    rm -f out.bin
    took+="$(seconds "'$bin/tarnifex-pack' --like $name.bin out.bin system.img.raw=$file") "
  done
  printf '  %-45s %s\n' "$what" "$(best "$took")"
done

echo "10 million one-byte raw chunks expanded, best of $runs (s):"
python3 - <<'EOF'
import struct
n = 10_000_000
chunk = struct.pack('<HHII', 0xCAC1, 0, 1, 13) + b'\xa5'
open('tiny.simg', 'wb').write(struct.pack('<IHHHHIIII', 0xED26FF3A, 1, 0, 28, 12, 1, n, n, 0) + chunk * n)
EOF
standard tiny.bin tiny.simg
dd if=tiny.bin of=tiny-part.simg bs=1M iflag=skip_bytes,count_bytes skip=$((1928 + 512 + 8192)) \
  count="$(stat -c %s tiny.simg)" status=none
declare -A tiny
# libsparse takes minutes over so many chunks: once.
tiny[simg2img]="$(seconds "simg2img tiny-part.simg simg.raw")"
for ((r = 0; r < runs; r++)); do
  rm -f out.raw
  tiny[file]+="$(seconds "'$bin/tarnifex-cat' tiny.bin system.img.raw >out.raw") "
  tiny[pipe]+="$(seconds "'$bin/tarnifex-cat' tiny.bin system.img.raw | cat") "
done
cmp out.raw simg.raw
printf '  tarnifex-cat to a file %s   to a pipe %s   simg2img to a file (once) %s\n' "$(best "${tiny[file]}")" \
  "$(best "${tiny[pipe]}")" "$(best "${tiny[simg2img]}")"
rm -f tiny.bin tiny.simg tiny-part.simg out.raw simg.raw

if [ ! -c /dev/fuse ]; then
  echo "no /dev/fuse: the mount's figures are left out"
  exit 0
fi
python3 - <<'EOF'
import struct
def table(n):
    pair = struct.pack('<HHII', 0xCAC2, 0, 1, 16) + b'\x01\x02\x03\x04' + struct.pack('<HHII', 0xCAC3, 0, 1, 12)
    return struct.pack('<IHHHHIIII', 0xED26FF3A, 1, 0, 28, 12, 4096, n, n, 0) + pair * (n // 2)
many = table(2_000_000)
# The last table: a fill, then 20 million chunks of don't-care.
last = (struct.pack('<IHHHHIIII', 0xED26FF3A, 1, 0, 28, 12, 4096, 20_000_001, 20_000_001, 0) +
        struct.pack('<HHII', 0xCAC2, 0, 1, 16) + b'\x01\x02\x03\x04' +
        struct.pack('<HHII', 0xCAC3, 0, 1, 12) * 20_000_000)
parts = [many] * 17 + [last]
at, offsets = 1928, []
for p in parts:
    offsets.append(at)
    at += len(p)
head = b'WUG\0' + struct.pack('<IIII', len(parts), 0, 0, at) + b''.join(struct.pack('<I', o) for o in offsets)
with open('tables.bin', 'wb') as f:
    f.write(head + b'\0' * (1928 - len(head)))
    for p in parts:
        f.write(p)
EOF
mkdir m
trap 'fusermount3 -u m 2>/dev/null || umount m 2>/dev/null || true; rm -rf "$work"' EXIT
began=$EPOCHREALTIME
"$bin/tarnifex-mount" tables.bin m
mounted=$(awk -v a="$began" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }')
first_stat=$(seconds "stat -c %s m/tables.bin.1.raw")
seek=$(python3 -c '
import os, time
fd = os.open("m/tables.bin.18.raw", os.O_RDONLY)
os.fstat(fd)
t = time.perf_counter()
try:
    os.lseek(fd, 8192, os.SEEK_DATA)
except OSError:
    pass
print(f"{time.perf_counter() - t:.4f}")')
fusermount3 -u m 2>/dev/null || umount m
echo "an image of 17 tables of 2 million chunks and one of 20 million ($(($(stat -c %s tables.bin) >> 20)) MiB):"
echo "  mounted in $mounted s; first stat of one expanded file $first_stat s (its table read);" \
  "SEEK_DATA with no data after, on the table of 20 million: $seek s (its table read at open)"
