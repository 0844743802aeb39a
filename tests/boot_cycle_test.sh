#!/usr/bin/env bash
# boot_cycle_test.sh - the README's boot image cycles, as written, on the image a
# user meets (boot images by mkbootimg, their ramdisk a gzip'd cpio archive): a file
# of the ramdisk taken out, changed and put back (rooting the old way), and the
# kernel command line changed. The new image lists sound; the changed file and
# command line are there; the ramdisk still decompresses with gzip and lists the same
# entries in the same order; every other partition is as it was.
#   boot_cycle_test.sh SOURCE_DIR TOOLS_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
tools=$(cd "$2" && pwd)
export PATH=$tools:$PATH:/usr/sbin:/sbin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
. "$src/tests/realistic_image.sh"
realistic_image tarnifex-pack
list=(tarnifex-list)
[ -z "${TARNIFEX_EMULATED:-}" ] || list+=(--no-sandbox)

# The block that follows a marker.
block_of() {
  awk -v marker="<!-- $1" 'index($0, marker) == 1 { found = 1; next }
       found && /^```sh$/ { inside = 1; next }
       inside && /^```$/ { exit }
       inside' "$src/README.md"
}
run_block() {
  local block
  block=$(block_of "$1")
  [ -n "$block" ] || { echo "README.md: no $1" >&2; exit 1; }
  rm -f new.bin new.bin~
  PATH=$PATH bash -eu -c "${block//tarnifex-list/${list[*]}}" >out 2>&1 || {
    cat out >&2
    echo "the README's $1 fails" >&2
    exit 1
  }
  grep -q '^problem:' out && { cat out >&2; echo "the new image lists with problems" >&2; exit 1; }
  for n in mbr-xboot.bin recovery.img system.img userdata.img cache.bin vfat.bin; do
    cmp <(tarnifex-cat fw.bin "$n") <(tarnifex-cat new.bin "$n")
  done
}

run_block "boot cycle"
tarnifex-cat new.bin boot.img.ramdisk/default.prop | grep -qx 'ro.secure=0'
entries() { tarnifex-cat "$1" boot.img.ramdisk | gzip -dc | cpio -it --quiet; }
[ "$(entries fw.bin)" = "$(entries new.bin)" ] || { echo "the ramdisk's entries changed" >&2; exit 1; }
cmp <(tarnifex-cat fw.bin boot.img.kernel) <(tarnifex-cat new.bin boot.img.kernel)

run_block "command line"
[ "$(tarnifex-cat new.bin boot.img.cmdline)" = "console=ttyS0 debug" ] || { echo "the command line" >&2; exit 1; }
cmp <(tarnifex-cat fw.bin boot.img.ramdisk) <(tarnifex-cat new.bin boot.img.ramdisk)
echo "the README's boot cycles: a ramdisk file and the command line changed, the rest as it was"
