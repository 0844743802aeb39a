# lib.sh - what the benchmarks share: a scratch folder, headers written by hand,
# and medians. Sourced by bench.sh, list.sh and pack.sh.

# On disk, beside the user's own files, not in memory; gone when the script ends.
work=$(mktemp -d "${TMPDIR:-/var/tmp}/tarnifex-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# le32 N: N as four little-endian bytes.
le32() { printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)))"; }

# header TOTAL OFFSET...: an image header, as a user would write it with a small
# script, for partitions starting at the offsets given.
header() {
  local total=$1
  shift
  printf 'WUG\0'
  le32 $#
  le32 0
  le32 0
  le32 "$total"
  for o in "$@"; do le32 "$o"; done
  head -c $((1928 - 20 - 4 * $#)) /dev/zero
}

# starts SIZE...: where partitions of these sizes start, back to back after
# the header, one a line, and then where the last one ends.
starts() {
  local at=1928
  for size in "$@"; do
    echo "$at"
    at=$((at + size))
  done
  echo "$at"
}

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
spread() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.3f-%.3f", lo, hi }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
machine() {
  echo "machine: $(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)," \
    "$(df -T "$1" | awk 'NR == 2 { print $2 }') file system"
}
