#!/usr/bin/env bash
# boot.sh - one file of a boot image's ramdisk replaced: a boot image of a 16 MiB
# kernel and a ramdisk of 64 MiB of this machine's libraries (a cpio archive,
# compressed with gzip, lz4 or xz), in a standard image. tarnifex-pack
# --like fw.bin out.bin boot.img.ramdisk/PATH=FILE against the chain a user runs
# by hand: the ramdisk decompressed and unpacked (cpio -id), the file replaced,
# packed again (cpio -o -H newc | gzip -9, lz4 -l -12, xz --check=crc32),
# mkbootimg with the original's arguments, and the packer (goal: no slower); the
# new ramdisk's size against the chain's (goal: no bigger); tarnifex-cat
# boot.img.kernel against dd of its range; and the peak memory of each of the
# toolkit's runs (goal: under 16 MiB).
#   bench/boot.sh [RUNS]      default 3 runs of each, in alternation
set -euo pipefail
runs=${1:-3}
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/deps.sh build mkbootimg=mkbootimg cpio=cpio lz4=lz4 xz=xz-utils python3=python3 /usr/bin/time=time \
  >/dev/null
cmake --workflow --preset release >/dev/null
bin=$top/build/release
. "$top/bench/lib.sh"

cd "$work"
mib=$((1 << 20))
# The ramdisk's tree: 64 MiB of shared libraries, with the file a user changes.
mkdir -p tree/lib
total=0
for f in /usr/lib/x86_64-linux-gnu/*.so*; do
  [ -f "$f" ] && [ ! -L "$f" ] || continue
  size=$(stat -c %s "$f")
  ((total + size <= 64 * mib)) || continue
  cp "$f" tree/lib/
  total=$((total + size))
done
printf 'ro.secure=1\nro.debuggable=0\n' >tree/default.prop
printf 'ro.secure=0\nro.debuggable=1\n' >new.prop
(cd tree && find . | cpio -o -H newc -R 0:0 --quiet) >ramdisk.cpio
head -c $((16 * mib)) /dev/urandom >kernel
head -c 512 /dev/zero >mbr-xboot.bin
for n in system.img userdata.img cache.bin vfat.bin; do head -c 4096 /dev/urandom >"$n"; done
args="--base 0x10000000 --pagesize 2048 --board bench"

# The two ways, each a script of its own taking the compression: the
# toolkit's one command, and the user's chain by hand.
printf '%s\n' "\"$bin/tarnifex-pack\" --like \"fw-\$1.bin\" out.bin boot.img.ramdisk/default.prop=new.prop >/dev/null" \
  >tool.sh
cat >chain.sh <<END
case \$1 in
gzip) expand="gzip -dc" compress="gzip -9 -n" ;;
lz4) expand="lz4 -dc" compress="lz4 -l -12 -q" ;;
xz) expand="xz -dc" compress="xz --check=crc32" ;;
esac
rm -rf x && mkdir x && (cd x && \$expand "../ramdisk.\$1" | cpio -id --quiet) && cp new.prop x/default.prop &&
  (cd x && find . | cpio -o -H newc -R 0:0 --quiet) | \$compress >chain-ramdisk &&
  mkbootimg --kernel kernel --ramdisk chain-ramdisk $args --cmdline "console=ttyS0 quiet" -o chain-boot.img &&
  "$bin/tarnifex-pack" --like "fw-\$1.bin" out.bin boot.img=chain-boot.img >/dev/null
END
for how in gzip lz4 xz; do
  eval "run_tool_$how() { bash $work/tool.sh $how; }; run_chain_$how() { bash $work/chain.sh $how; }"
  export -f "run_tool_$how" "run_chain_$how"
done
fresh() { rm -rf out.bin out.bin~ x; }

machine "$work"
echo "ramdisk of $((total / mib)) MiB of libraries, kernel of 16 MiB; $runs runs each, medians (min-max):"
for how in gzip lz4 xz; do
  case $how in
  gzip) gzip -9 -n <ramdisk.cpio >ramdisk.gzip ;;
  lz4) lz4 -l -12 -q <ramdisk.cpio >ramdisk.lz4 ;;
  xz) xz --check=crc32 <ramdisk.cpio >ramdisk.xz ;;
  esac
  # shellcheck disable=SC2086
  mkbootimg --kernel kernel --ramdisk "ramdisk.$how" $args --cmdline "console=ttyS0 quiet" -o boot.img
  cp boot.img recovery.img
  "$bin/tarnifex-pack" "fw-$how.bin" mbr-xboot.bin boot.img recovery.img system.img userdata.img cache.bin \
    vfat.bin >/dev/null
  time_methods "$runs" "tool_$how" "chain_$how"
  report "tool_$how" "chain_$how"
  fresh && bash tool.sh "$how"
  ours=$("$bin/tarnifex-cat" out.bin boot.img.ramdisk | wc -c)
  "$bin/tarnifex-cat" out.bin boot.img.ramdisk/default.prop | cmp - new.prop
  fresh && bash chain.sh "$how"
  theirs=$(stat -c %s chain-ramdisk)
  fresh
  rss=$(/usr/bin/time -f %M bash tool.sh "$how" 2>&1 | tail -n 1)
  printf '  %s: new ramdisk %s bytes, the chain'"'"'s %s (ours/theirs %s); tarnifex-pack peak memory %s KiB\n' \
    "$how" "$ours" "$theirs" "$(ratio "$ours" "$theirs")" "$rss"
done

# The kernel out: tarnifex-cat against dd of its range of the image.
start=$(("$("$bin/tarnifex-list" --json fw-gzip.bin | python3 -c \
  'import json, sys; print(json.load(sys.stdin)["partitions"][1]["start"])')" + 2048))
run_cat() { "$bin/tarnifex-cat" fw-gzip.bin boot.img.kernel >k.out; }
run_dd() { dd if=fw-gzip.bin of=k.out bs=1M iflag=skip_bytes,count_bytes skip="$start" count=$((16 << 20)) status=none; }
export -f run_cat run_dd
export start bin
run_cat && cmp k.out kernel
fresh() { rm -f k.out; }
time_methods "$runs" cat dd
echo "the 16 MiB kernel out:"
report cat dd
printf '  tarnifex-cat boot.img.kernel peak memory %s KiB\n' \
  "$(/usr/bin/time -f %M "$bin/tarnifex-cat" fw-gzip.bin boot.img.kernel 2>&1 >/dev/null | tail -n 1)"
for how in gzip lz4 xz; do
  printf '  tarnifex-cat boot.img.ramdisk/default.prop (%s) peak memory %s KiB\n' "$how" \
    "$(/usr/bin/time -f %M "$bin/tarnifex-cat" "fw-$how.bin" boot.img.ramdisk/default.prop 2>&1 >/dev/null | tail -n 1)"
done
