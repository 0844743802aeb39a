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

# time_methods RUNS METHOD...: times the script's run_METHOD for each method,
# RUNS times in alternation, each after the script's fresh (which clears what
# an earlier run left) and a sync. Wall seconds, and the CPU seconds (user +
# system) that the host's other work disturbs less, go into wall[METHOD] and
# cpu[METHOD].
declare -A wall cpu
time_methods() {
  local runs=$1 r how e u s
  shift
  for ((r = 0; r < runs; r++)); do
    for how in "$@"; do
      fresh
      sync
      /usr/bin/time -f '%e %U %S' -o "$work/time" bash -c "run_$how"
      read -r e u s <"$work/time"
      wall[$how]+="$e "
      cpu[$how]+="$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }') "
    done
  done
}

# report BASE OTHER...: each method's medians and spreads, then BASE's over
# each other's.
report() {
  local how width=0
  for how in "$@"; do ((${#how} > width)) && width=${#how}; done
  for how in "$@"; do
    printf "  %-${width}s wall %.2f s (%s)   cpu %.2f s (%s)\n" "$how" "$(median "${wall[$how]}")" \
      "$(spread "${wall[$how]}")" "$(median "${cpu[$how]}")" "$(spread "${cpu[$how]}")"
  done
  for how in "${@:2}"; do
    printf "  %s/%-${width}s wall %s   cpu %s\n" "$1" "$how" \
      "$(ratio "$(median "${wall[$1]}")" "$(median "${wall[$how]}")")" \
      "$(ratio "$(median "${cpu[$1]}")" "$(median "${cpu[$how]}")")"
  done
}
