#!/usr/bin/env bash
# sparse_cycle_test.sh - the README's sparse cycle, as written, on the image a user
# meets (an ext4 made sparse by img2simg in system.img, boot images by mkbootimg),
# whose system partition holds /build.prop already, as a device's does: the expanded
# partition is simg2img's output; the cycle replaces the file (debugfs refuses to
# write over one that exists, and says so with status 0, so a cycle that only writes
# gives the download back unchanged); the changed image lists sound with the new file
# inside, the sparse partition keeps its block size and expanded size, every other
# partition is as it was; the cycle's last step, tarnifex-diff, names the sparse
# partition and its expanded form as changed and nothing else, with status 1; the
# listing's JSON gives the inner ext4's label in the sparse object and the boot
# command line in the boot object; and the cycle without a change gives the image
# back byte for byte, which the packer says.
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

# The block that follows the marker: its steps, and its last line, the
# comparison, which ends with status 1 where the cycle changed anything.
block=$(awk '/^<!-- sparse cycle/ { found = 1; next }
             found && /^```sh$/ { inside = 1; next }
             inside && /^```$/ { exit }
             inside' "$src/README.md")
[ -n "$block" ] || { echo "README.md: no sparse cycle" >&2; exit 1; }
steps=$(sed '$d' <<<"$block")
last=$(tail -n 1 <<<"$block")
[ "$last" = "tarnifex-diff fw.bin new.bin" ] ||
  { echo "README.md: the sparse cycle does not end with tarnifex-diff fw.bin new.bin: $last" >&2; exit 1; }
debugfs -R 'cat /build.prop' system.raw 2>/dev/null | grep -qx 'build=before-img2simg' ||
  { echo "the realistic image holds no /build.prop to replace" >&2; exit 1; }

tarnifex-cat fw.bin system.img.raw >expanded.raw
simg2img system.img simg2img.raw
cmp expanded.raw simg2img.raw

printf 'build=changed-in-the-cycle\n' >build.prop
PATH=$PATH bash -eu -c "${steps//tarnifex-list/${list[*]}}" >out 2>&1 || {
  cat out >&2
  echo "the sparse cycle fails" >&2
  exit 1
}
grep -q '^problem:' out && { cat out >&2; echo "the new image lists with problems" >&2; exit 1; }
grep -q 'nothing was replaced' out && { cat out >&2; echo "the sparse cycle changed nothing" >&2; exit 1; }
tarnifex-cat new.bin system.img.raw >new.raw
debugfs -R 'cat /build.prop' new.raw 2>/dev/null | cmp - build.prop ||
  { cat out >&2; echo "the sparse cycle left /build.prop as it was" >&2; exit 1; }
for n in mbr-xboot.bin boot.img recovery.img userdata.img cache.bin vfat.bin; do
  cmp <(tarnifex-cat fw.bin "$n") <(tarnifex-cat new.bin "$n")
done
status=0
bash -eu -c "$last" >diff.out 2>&1 || status=$?
[ "$status" -eq 1 ] || { cat diff.out >&2; echo "tarnifex-diff: status $status, not 1" >&2; exit 1; }
grep -q '^4 system.img: ' diff.out && grep -q '^  system.img.raw: changed, ' diff.out &&
  [ "$(grep -vc '^ ' diff.out)" -eq 1 ] || { cat diff.out >&2; echo "tarnifex-diff: not system.img alone" >&2; exit 1; }
json=$("${list[@]}" --json new.bin)
[ "$(jq -r '.partitions[3].sparse.label' <<<"$json")" = system ] || { echo "$json" >&2; exit 1; }
[ "$(jq -r '.partitions[3].sparse.type' <<<"$json")" = ext4 ] || { echo "$json" >&2; exit 1; }
[ "$(jq -r '.partitions[1].boot.cmdline' <<<"$json")" = console=ttyS0 ] || { echo "$json" >&2; exit 1; }
before=$("${list[@]}" --json fw.bin)
for key in block_size expanded_size; do
  [ "$(jq ".partitions[3].sparse.$key" <<<"$before")" = "$(jq ".partitions[3].sparse.$key" <<<"$json")" ] ||
    { echo "the sparse partition's $key changed" >&2; exit 1; }
done

# Unchanged, the cycle gives the image back byte for byte, and says so.
tarnifex-pack --like fw.bin same.bin system.img.raw=expanded.raw >/dev/null 2>pack.err
cmp fw.bin same.bin
grep -qx 'tarnifex-pack: same.bin is fw.bin unchanged, byte for byte: nothing was replaced' pack.err ||
  { cat pack.err >&2; echo "the packer did not say that nothing was replaced" >&2; exit 1; }
tarnifex-diff -q fw.bin same.bin
echo "the README's sparse cycle: a file replaced inside the sparse system partition, the rest as it was"
