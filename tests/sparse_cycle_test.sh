#!/usr/bin/env bash
# sparse_cycle_test.sh - the README's sparse cycle, as written, on the image a user
# meets (an ext4 made sparse by img2simg in system.img, boot images by mkbootimg):
# the expanded partition is simg2img's output, the changed image lists sound with the
# new file inside, the sparse partition keeps its block size and expanded size, every
# other partition is as it was; the listing's JSON gives the inner ext4's label in the
# sparse object and the boot command line in the boot object; and the cycle without
# a change gives the image back byte for byte.
#   sparse_cycle_test.sh SOURCE_DIR TOOLS_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
tools=$(cd "$2" && pwd)
export PATH=$tools:$PATH:/usr/sbin:/sbin
for cmd in simg2img debugfs jq; do
  command -v "$cmd" >/dev/null || { echo "missing $cmd: run scripts/deps.sh test" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
. "$src/tests/realistic_image.sh"
realistic_image tarnifex-pack
list=(tarnifex-list)
[ -z "${TARNIFEX_EMULATED:-}" ] || list+=(--no-sandbox)

# The block that follows the marker.
block=$(awk '/^<!-- sparse cycle/ { found = 1; next }
             found && /^```sh$/ { inside = 1; next }
             inside && /^```$/ { exit }
             inside' "$src/README.md")
[ -n "$block" ] || { echo "README.md: no sparse cycle" >&2; exit 1; }

tarnifex-cat fw.bin system.img.raw >expanded.raw
simg2img system.img simg2img.raw
cmp expanded.raw simg2img.raw

printf 'build=changed-in-the-cycle\n' >build.prop
PATH=$PATH bash -eu -c "${block//tarnifex-list/${list[*]}}" >out 2>&1 || {
  cat out >&2
  echo "the sparse cycle fails" >&2
  exit 1
}
grep -q '^problem:' out && { cat out >&2; echo "the new image lists with problems" >&2; exit 1; }
tarnifex-cat new.bin system.img.raw >new.raw
debugfs -R 'cat /build.prop' new.raw 2>/dev/null | cmp - build.prop
for n in mbr-xboot.bin boot.img recovery.img userdata.img cache.bin vfat.bin; do
  cmp <(tarnifex-cat fw.bin "$n") <(tarnifex-cat new.bin "$n")
done
json=$("${list[@]}" --json new.bin)
[ "$(jq -r '.partitions[3].sparse.label' <<<"$json")" = system ] || { echo "$json" >&2; exit 1; }
[ "$(jq -r '.partitions[3].sparse.type' <<<"$json")" = ext4 ] || { echo "$json" >&2; exit 1; }
[ "$(jq -r '.partitions[1].boot.cmdline' <<<"$json")" = console=ttyS0 ] || { echo "$json" >&2; exit 1; }
before=$("${list[@]}" --json fw.bin)
for key in block_size expanded_size; do
  [ "$(jq ".partitions[3].sparse.$key" <<<"$before")" = "$(jq ".partitions[3].sparse.$key" <<<"$json")" ] ||
    { echo "the sparse partition's $key changed" >&2; exit 1; }
done

# Unchanged, the cycle gives the image back byte for byte.
tarnifex-pack --like fw.bin same.bin system.img.raw=expanded.raw >/dev/null
cmp fw.bin same.bin
echo "the README's sparse cycle: a file changed inside the sparse system partition, the rest as it was"
