#!/usr/bin/env bash
# compression.sh - the ramdisk's compressions on 64 MiB of a cpio archive of this machine's
# programs, libraries, manual pages and configuration files: for each, the size it compresses to,
# and the seconds and peak resident memory of compressing, of decompressing, and of both at once
# in the same compression as a pack does (goals: a compressor under about 8 MiB, a decompressor
# under about 5 MiB, both at once under 16 MiB); then the same for the standard tools' streams.
# The peak is the whole process's; the driver's own share (before any stream) is said apart.
#   bench/compression.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/deps.sh build cpio=cpio lz4=lz4 xz=xz-utils bzip2=bzip2 zstd=zstd /usr/bin/time=time >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release --target compression_bench >/dev/null
bench=$top/build/release/compression_bench
. "$top/bench/lib.sh"

cd "$work"
mib=$((1 << 20))
# Files in name order until there are a little over 64 MiB of them, then cut to 64 MiB.
(cd / && find usr/bin usr/lib usr/share/man etc -type f -size -4M -printf '%s %p\n' 2>/dev/null | sort -k2 |
  awk -v want=$((66 * mib)) '{ if (s <= want) print $2; s += $1 }' | cpio -o -H newc --quiet) >ramdisk.cpio
truncate -s $((64 * mib)) ramdisk.cpio
machine .

# run NAME COMMAND...: the command's wall seconds into secs[NAME], the driver's figures into
# idle[NAME] and peak[NAME] (KiB).
declare -A secs idle peak
run() {
  local name=$1 figures
  shift
  figures=$(/usr/bin/time -f '%e' -o time "$@")
  secs[$name]=$(cat time)
  idle[$name]=$(awk '{ print $2 }' <<<"$figures")
  peak[$name]=$(awk '{ print $4 }' <<<"$figures")
}

kib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

printf '%-6s %10s %7s | %8s %10s | %8s %10s | %8s %10s\n' format bytes ratio "pack s" "pack RSS" "unpack s" \
  "unpack RSS" "repack s" "repack RSS"
for kind in none gzip lz4 xz lzma bzip2 zstd; do
  run pack "$bench" pack "$kind" ramdisk.cpio packed
  run unpack "$bench" unpack "$kind" packed back
  cmp ramdisk.cpio back
  run repack "$bench" repack "$kind" packed "$kind" again
  size=$(stat -c %s packed)
  printf '%-6s %10d %7s | %8s %10s | %8s %10s | %8s %10s\n' "$kind" "$size" "$(ratio "$size" $((64 * mib)))" \
    "${secs[pack]}" "$(kib "${peak[pack]}")" "${secs[unpack]}" "$(kib "${peak[unpack]}")" \
    "${secs[repack]}" "$(kib "${peak[repack]}")"
done
echo "the driver alone, before any stream: $(kib "${idle[repack]}")"

# The standard tools' streams, at the settings that take the most the bound allows: xz -6 and
# zstd -19 name an 8 MiB dictionary and window, lz4 -l fills 8 MiB blocks. Unpacked, and
# repacked in the same compression (a pack's worst case).
echo
printf '%-22s %10s | %8s %10s | %8s %10s\n' "standard tool" bytes "unpack s" "unpack RSS" "repack s" "repack RSS"
tools=("gzip:gzip -9 -n" "lz4:lz4 -q -l -12" "xz:xz --check=crc32 -6" "lzma:xz --format=lzma -6" "bzip2:bzip2 -9"
  "zstd:zstd -q -19")
for row in "${tools[@]}"; do
  kind=${row%%:*}
  $(echo "${row#*:}") -c ramdisk.cpio >packed
  run unpack "$bench" unpack "$kind" packed back
  cmp ramdisk.cpio back
  run repack "$bench" repack "$kind" packed "$kind" again
  printf '%-22s %10d | %8s %10s | %8s %10s\n' "${row#*:}" "$(stat -c %s packed)" "${secs[unpack]}" \
    "$(kib "${peak[unpack]}")" "${secs[repack]}" "$(kib "${peak[repack]}")"
done
