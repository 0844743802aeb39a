#!/usr/bin/env bash
# readme_test.sh - runs the README's worked example as written, against built tools,
# from a stand-in for the repository's top (the demo image, and the tools where the
# README has them), and checks that it succeeds, that the changed image lists sound
# and differs from the demo image in a few bytes only, and that it wrote nothing
# into that top. It runs as a user would paste it, but stops at the first command that
# fails.
#   readme_test.sh SOURCE_DIR TOOLS_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
tools=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
top=$work/top
mkdir -p "$top/demo" "$top/build" "$work/tmp"
cp "$src/demo/demo.img" "$top/demo/"
ln -s "$tools" "$top/build/release"

# The shell block that follows the marker.
block=$(awk '/^<!-- worked example/ { found = 1; next }
             found && /^```sh$/ { inside = 1; next }
             inside && /^```$/ { exit }
             inside' "$src/README.md")
[ -n "$block" ] || { echo "README.md: no worked example" >&2; exit 1; }

before=$(cd "$top" && find . | sort)
# Its mktemp folder is made in here, and removed with the rest.
(cd "$top" && TMPDIR=$work/tmp bash -eu -c "$block") >"$work/out" 2>&1 || {
  cat "$work/out" >&2
  echo "the worked example fails" >&2
  exit 1
}
[ "$before" = "$(cd "$top" && find . | sort)" ] || { echo "the worked example wrote into the top" >&2; exit 1; }
grep -q '^problem:' "$work/out" && { cat "$work/out" >&2; echo "a listing has problems" >&2; exit 1; }
changed=$(tail -n 1 "$work/out")
[ "$changed" -gt 0 ] && [ "$changed" -lt 100 ] || { cat "$work/out" >&2; echo "$changed bytes changed" >&2; exit 1; }
echo "README: the worked example runs; the changed image differs in $changed bytes"
