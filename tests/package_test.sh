#!/usr/bin/env bash
# package_test.sh - builds the Debian package from a release build, checks what it
# holds, and runs the packaged binary on the demo image.
#   package_test.sh BUILD_DIR DEMO_IMAGE
set -euo pipefail
build=$(cd "$1" && pwd)
demo=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/pkg" >/dev/null)
deb=$(ls "$work"/pkg/*.deb)
dpkg-deb -c "$deb" | awk '{ print $6 }' | sort >"$work/contents"
for want in ./usr/bin/tarnifex ./usr/share/man/man1/tarnifex.1.gz; do
  grep -qx "$want" "$work/contents" || { echo "package lacks $want" >&2; cat "$work/contents" >&2; exit 1; }
done
[ -z "$(dpkg-deb -f "$deb" Depends)" ] || { echo "a static tool should depend on nothing" >&2; exit 1; }

dpkg-deb -x "$deb" "$work/root"
bin=$work/root/usr/bin/tarnifex
file "$bin" | grep -q 'statically linked' || { file "$bin" >&2; exit 1; }
gzip -t "$work/root/usr/share/man/man1/tarnifex.1.gz"

mkdir "$work/run"
(cd "$work/run" && "$bin" "$demo" >../out)
[ "$(wc -l <"$work/out")" -eq 7 ] || { cat "$work/out" >&2; exit 1; }
[ "$(ls "$work/run" | wc -l)" -eq 7 ] || { ls -l "$work/run" >&2; exit 1; }
cmp <(cat "$work"/run/{mbr-xboot.bin,boot.img,recovery.img,system.img,userdata.img,cache.bin,vfat.bin}) \
    <(tail -c +1929 "$demo")
echo "package: $(basename "$deb"), $(stat -c %s "$bin") byte static binary, runs"
