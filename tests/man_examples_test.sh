#!/usr/bin/env bash
# man_examples_test.sh - runs every example of the EXAMPLES section of each man page
# as written, against built tools, each in a fresh copy of a folder that holds what
# the examples name, then the checks that the page gives for it in roff comments
# placed before the example (.\" check: COMMAND). An example that fails, or that
# does nothing its checks can see, fails; so does one without a check.
# In the folder: fw.bin and download/fw.bin (the demo image: the standard layout,
# ext4 with /etc/build.prop in system.img, FAT in vfat.bin), dl/fw.bin (three
# partitions), android.bin (the demo image with an Android sparse system.img),
# build.prop (a changed one), boot.img, rootfs.img and data.img (small parts), an
# empty work/, and orig/ with tarnifex's outputs of fw.bin for the checks to
# compare with. A check finds the example's standard output in $OUT, and a file
# inside an ext4 image with ext4_cat IMAGE PATH.
#   man_examples_test.sh SOURCE_DIR TOOLS_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
tools=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PATH=$tools:$PATH:/usr/sbin:/sbin

fixture=$work/fixture
mkdir -p "$fixture"/{dl,download,work,orig}
cp "$src/demo/demo.img" "$fixture/fw.bin"
cp "$src/demo/demo.img" "$fixture/download/fw.bin"
printf 'build=changed\nversion=2.0\n' >"$fixture/build.prop"
printf 'a new kernel\n' >"$fixture/boot.img"
printf 'a kernel\n' >"$fixture/kernel.img"
printf 'a root file system\n' >"$fixture/rootfs.img"
printf 'user data\n' >"$fixture/data.img"
(cd "$fixture/orig" && tarnifex ../fw.bin >/dev/null)
(cd "$fixture" && tarnifex-pack dl/fw.bin kernel.img rootfs.img data.img >/dev/null)
img2simg "$fixture/orig/system.img" "$work/sparse.img"
# A sparse image where the demo has ext4: another kind, which -f packs.
tarnifex-pack -f --like "$fixture/fw.bin" "$fixture/android.bin" "system.img=$work/sparse.img" >/dev/null

# Each example becomes NNN.sh (its commands: lines after "$ ", with the lines
# that continue a command ending in "|" or "\"), and NNN.check.
blocks=$work/blocks
mkdir "$blocks"
for man in "$src"/doc/*.1; do
  awk -v dir="$blocks" -v page="$(basename "$man")" '
    function plain(s) {
      gsub(/\\-/, "-", s); gsub(/\\\(aq/, "\047", s); gsub(/\\\(dq/, "\"", s); gsub(/\\&/, "", s)
      gsub(/\\e/, "\\", s)
      return s
    }
    /^\.SH / { examples = ($0 == ".SH EXAMPLES"); next }
    !examples { next }
    /^\.\\" check: / { checks = checks substr($0, 12) "\n"; next }
    /^\.EX/ { inside = 1; cmds = ""; more = 0; next }
    /^\.EE/ {
      n++
      name = sprintf("%s/%s-%02d", dir, page, n)
      printf "%s", cmds >(name ".sh")
      printf "%s", checks >(name ".check")
      close(name ".sh"); close(name ".check")
      inside = 0; checks = ""
      next
    }
    inside {
      line = plain($0)
      if (line ~ /^\$ /) { line = substr(line, 3) } else if (!more) { next }
      cmds = cmds line "\n"
      more = (line ~ /[|\\][ \t]*$/)
    }
  ' "$man"
done

helpers='ext4_cat() { debugfs -R "cat $2" "$1" 2>/dev/null; }'
# The mount's examples need FUSE, and a loop mount needs root: where this
# machine can't, they are skipped and counted.
can_mount=""
[ -w /dev/fuse ] && { [ "$(id -u)" -eq 0 ] || command -v fusermount3 >/dev/null; } && can_mount=1
count=0
skipped=0
for script in "$blocks"/*.sh; do
  name=$(basename "$script" .sh)
  if grep -q tarnifex-mount "$script" && { [ -z "$can_mount" ] || { grep -q '^mount ' "$script" && [ "$(id -u)" -ne 0 ]; }; }; then
    skipped=$((skipped + 1))
    continue
  fi
  check=${script%.sh}.check
  [ -s "$check" ] || { echo "$name: an example without a check" >&2; exit 1; }
  dir=$work/run/$name
  mkdir -p "$work/run"
  cp -a "$fixture" "$dir"
  (cd "$dir" && bash -e -o pipefail "$script") >"$work/out" 2>"$work/err" || {
    cat "$script" "$work/out" "$work/err" >&2
    echo "$name: the example fails" >&2
    exit 1
  }
  (cd "$dir" && OUT=$work/out bash -e -o pipefail -c "$helpers
$(cat "$check")") >"$work/check-out" 2>&1 || {
    cat "$script" "$check" "$work/check-out" >&2
    echo "$name: the example does not do what its checks say" >&2
    exit 1
  }
  count=$((count + 1))
done
echo "man pages: $count examples run, each did what its checks say" \
  "$([ "$skipped" -eq 0 ] || echo "($skipped of the mount's skipped: no FUSE, or no root for a loop mount)")"
