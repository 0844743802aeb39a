#!/usr/bin/env bash
# package_test.sh - builds the Debian package from a release build, checks what it
# holds and that it is for the right machine, that lintian finds nothing wrong
# with it, that a second build of the same commit in another folder gives the
# same binaries and package byte for byte (this machine's), and runs the
# packaged commands on the demo image (through the emulator, for another
# machine's build): list it, take it apart, pack it back together, and take one
# partition out and put it back, which tarnifex-diff then finds the same.
#   package_test.sh BUILD_DIR DEMO_IMAGE DEB_ARCH [EMULATOR]
set -euo pipefail
build=$(cd "$1" && pwd)
demo=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
arch=$3
emulator=${4:-}
# What file(1) says of an executable for each machine.
declare -A machine=([amd64]='x86-64' [arm64]='ARM aarch64' [armhf]='32-bit LSB .*ARM, EABI5'
                    [s390x]='64-bit MSB .*S/390')
[ -n "${machine[$arch]:-}" ] || { echo "no known machine for $arch" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/pkg" >/dev/null)
deb=$(ls "$work"/pkg/*.deb)
dpkg-deb -c "$deb" | awk '{ print $6 }' | sort >"$work/contents"
commands=(tarnifex tarnifex-list tarnifex-pack tarnifex-cat tarnifex-diff tarnifex-mount)
for want in "${commands[@]/#/./usr/bin/}" "${commands[@]/#/./usr/share/man/man1/}" \
  ./usr/share/doc/tarnifex/copyright ./usr/share/doc/tarnifex/changelog.gz ./usr/share/lintian/overrides/tarnifex; do
  [[ $want == */man1/* ]] && want=$want.1.gz
  grep -qx "$want" "$work/contents" || { echo "package lacks $want" >&2; cat "$work/contents" >&2; exit 1; }
done
# Static tools: only the mount needs fusermount3 beside it.
[ "$(dpkg-deb -f "$deb" Depends)" = fuse3 ] || { echo "the package should depend on fuse3 alone" >&2; exit 1; }
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || { dpkg-deb -f "$deb" Architecture >&2; exit 1; }
[[ $(basename "$deb") == *_"$arch".deb ]] || { echo "misnamed: $deb" >&2; exit 1; }

# Errors and warnings fail; informational tags and the overrides are fine.
lintian --fail-on error,warning "$deb" >"$work/lintian" 2>&1 || {
  cat "$work/lintian" >&2
  echo "lintian: errors or warnings" >&2
  exit 1
}

# The same commit, configured alike in another folder, gives the same bytes.
# What could differ between the two is the build folder alone (the other
# machines' libraries stay in the source tree's build/sysroot/), and the same
# rules build every machine's package: checked on this machine's, where a
# second build costs least.
if [ -z "$emulator" ]; then
  cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
  cmake -S "$(cache CMAKE_HOME_DIRECTORY)" -B "$work/again" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTARNIFEX_STATIC=ON -DTARNIFEX_TESTS=OFF >/dev/null
  # The unpacker compiled afresh, whatever cache the compiler is launched
  # through: its objects must come out the same. The rest may come from the
  # cache, which still leaves linking, stripping and packing to be the same.
  CCACHE_DISABLE=1 cmake --build "$work/again" --target tarnifex >/dev/null
  cmake --build "$work/again" >/dev/null
  (cd "$work/again" && cpack -G DEB -B "$work/again-pkg" >/dev/null)
  for c in "${commands[@]}"; do
    cmp "$build/$c" "$work/again/$c" || { echo "$c differs between two builds" >&2; exit 1; }
  done
  cmp "$deb" "$work"/again-pkg/*.deb || { echo "the package differs between two builds" >&2; exit 1; }
fi

dpkg-deb -x "$deb" "$work/root"
for c in "${commands[@]}"; do
  bin=$work/root/usr/bin/$c
  file "$bin" | grep -Eq 'statically linked|static-pie linked' || { file "$bin" >&2; exit 1; }
  # Position-independent wherever the machine's C library can link it so.
  case $arch in amd64 | arm64) file "$bin" | grep -q 'static-pie linked' || { file "$bin" >&2; exit 1; } ;; esac
  file "$bin" | grep -Eq "${machine[$arch]}" || { file "$bin" >&2; echo "$c: not an $arch executable" >&2; exit 1; }
  gzip -t "$work/root/usr/share/man/man1/$c.1.gz"
done
bin=$work/root/usr/bin

# The listing: the image's line, a table of seven rows, no problem, nothing on
# stderr, and the ext4 partition named by both libraries from the database
# inside. Natively the probe's system-call filter is in force; the emulator,
# which has no seccomp, refuses it, so there the listing probes only when told.
sandbox=()
[ -z "$emulator" ] || sandbox=(--no-sandbox)
status=0
$emulator "$bin/tarnifex-list" "${sandbox[@]}" --long "$demo" >"$work/listed" 2>"$work/list-err" || status=$?
[ "$status" -eq 0 ] || { cat "$work/listed" "$work/list-err" >&2; echo "tarnifex-list: status $status" >&2; exit 1; }
[ ! -s "$work/list-err" ] || { cat "$work/list-err" >&2; exit 1; }
grep -q '^ 4 system.img .* ext4 ' "$work/listed" && grep -q 'ext2 filesystem data' "$work/listed" || {
  cat "$work/listed" >&2
  exit 1
}

mkdir "$work/run"
(cd "$work/run" && $emulator "$bin/tarnifex" "$demo" >../out)
[ "$(wc -l <"$work/out")" -eq 7 ] || { cat "$work/out" >&2; exit 1; }
[ "$(ls "$work/run" | wc -l)" -eq 7 ] || { ls -l "$work/run" >&2; exit 1; }
cmp <(cat "$work"/run/{mbr-xboot.bin,boot.img,recovery.img,system.img,userdata.img,cache.bin,vfat.bin}) \
    <(tail -c +1929 "$demo")
(cd "$work/run" && $emulator "$bin/tarnifex-pack" --like "$demo" ../again.img >/dev/null)
cmp "$demo" "$work/again.img"
# One partition out and back in.
$emulator "$bin/tarnifex-cat" "$demo" system.img >"$work/system.img"
cmp "$work/system.img" "$work/run/system.img"
$emulator "$bin/tarnifex-pack" --like "$demo" "$work/again.img" "4=$work/system.img" >/dev/null 2>&1
cmp "$demo" "$work/again.img"
# Compared with the demo image: the same, status 0 and not a word.
said=$($emulator "$bin/tarnifex-diff" "$demo" "$work/again.img")
[ -z "$said" ] || { echo "$said" >&2; exit 1; }
# The mount, where this machine can mount (not under the emulator).
mounted=""
if [ -z "$emulator" ] && [ -w /dev/fuse ]; then
  mkdir "$work/m"
  "$bin/tarnifex-mount" "$demo" "$work/m"
  cmp "$work/m/system.img" "$work/run/system.img" || { fusermount3 -u "$work/m"; exit 1; }
  fusermount3 -u "$work/m" 2>/dev/null || umount "$work/m"
  mounted=", mount"
fi
echo "package: $(basename "$deb"), static $arch binaries of $(stat -c %s "$bin"/tarnifex{,-list,-pack,-cat,-diff,-mount} | paste -sd/)" \
  "bytes, lintian-clean, reproducible, they list, take apart and pack back$mounted the demo image"
