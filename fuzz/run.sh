#!/usr/bin/env bash
# run.sh - a bounded AFL++ campaign against each of the real tarnifex, tarnifex-list
# (with its probe) and tarnifex-cat (taking out partition 2), then every input
# either kept or flagged is replayed under the sanitizers through all three, held
# to the model and to each other; one against the mount's sparse chunk-table
# reader and one against the boot image's reader (its layers and its ramdisk, read
# and written again), whose inputs are replayed under the sanitizers too.
#   fuzz/run.sh [SECONDS]     default 60 for each tool; fuzz/run.sh 600 for a longer campaign
# Fails on any crash, any real hang, and any input where a tool differs from the model.
set -euo pipefail
secs=${1:-60}
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

echo "fuzz: building the tools for AFL++, and the sanitized tools that replay their inputs"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target tarnifex tarnifex-list tarnifex-cat sparse_read boot_read >/dev/null
cmake --preset asan >/dev/null
cmake --build --preset asan --target tarnifex tarnifex-list tarnifex-cat fuzz_check sparse_read boot_read >/dev/null

# Standard-layout outputs land in the current folder, numbered ones beside
# AFL's input file: keep both in a scratch folder, in memory where possible,
# with a current folder for each campaign.
scratch=/dev/shm
[ -d "$scratch" ] && [ -w "$scratch" ] || scratch=${TMPDIR:-/tmp}
work=$(mktemp -d "$scratch/tarnifex-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1 AFL_QUIET=1

# One campaign in the background, into $work/NAME, its output in NAME.log:
#   campaign NAME SEEDS TIMEOUT_MS PROGRAM [ARG...]
campaign() {
  local name=$1 seeds=$2 timeout=$3
  shift 3
  mkdir -p "$work/cwd-$name"
  (cd "$work/cwd-$name" && exec afl-fuzz -i "$seeds" -o "$work/$name" -x "$top/fuzz/tarnifex.dict" \
    -t "$timeout" -V "$secs" -- "$@" >"$work/$name.log" 2>&1) &
}
# Waits for a campaign, and fails with its log if AFL did.
finish() {
  wait "$1" || {
    tail -n 30 "$work/$2.log"
    echo "afl-fuzz failed on $2" >&2
    exit 1
  }
}
# The crashes a campaign saved, kept in build/fuzz-findings/NAME: fails if any.
no_crashes() {
  local found
  found=$(find "$work/$1/default/crashes" -type f ! -name README.txt)
  [ -z "$found" ] || {
    echo "crashes found:" >&2
    echo "$found" >&2
    mkdir -p "$top/build/fuzz-findings/$1"
    cp "$work/$1/default/crashes"/id* "$top/build/fuzz-findings/$1/" 2>/dev/null || true
    exit 1
  }
}

# Two campaigns at a time, one on each core; the listing's probe may take up
# to 5 s before it is stopped.
echo "fuzz: AFL++ runs tarnifex and tarnifex-list for $secs s"
campaign tarnifex "$top/fuzz/seeds" 2000 "$top/build/fuzz/tarnifex" @@
first=$!
campaign tarnifex-list "$top/fuzz/seeds" 10000 "$top/build/fuzz/tarnifex-list" @@
second=$!
finish "$first" tarnifex
finish "$second" tarnifex-list
echo "fuzz: AFL++ runs tarnifex-cat (taking out partition 2) and the sparse chunk-table reader for $secs s"
campaign tarnifex-cat "$top/fuzz/seeds" 2000 "$top/build/fuzz/tarnifex-cat" @@ 2
first=$!
campaign sparse "$top/fuzz/sparse-seeds" 2000 "$top/build/fuzz/sparse_read" @@
second=$!
finish "$first" tarnifex-cat
finish "$second" sparse
# A round of its own: a third campaign beside two would find no free core on a
# machine of two.
echo "fuzz: AFL++ runs the boot image's reader for $secs s"
campaign boot "$top/fuzz/boot-seeds" 2000 "$top/build/fuzz/boot_read" @@
finish "$!" boot

replay=()
for tool in tarnifex tarnifex-list tarnifex-cat; do
  out=$work/$tool
  echo "fuzz: $tool"
  for key in execs_done execs_per_sec corpus_count edges_found total_edges bitmap_cvg saved_crashes saved_hangs; do
    printf '%-14s %s\n' "$key" "$(awk -v k="$key" '$1 == k { print $3 }' "$out/default/fuzzer_stats")"
  done
  # Keep the corpus for a coverage report if asked to.
  if [ -n "${TARNIFEX_FUZZ_KEEP:-}" ]; then
    keep=$TARNIFEX_FUZZ_KEEP${tool#tarnifex}
    rm -rf "$keep"
    cp -r "$out/default/queue" "$keep"
  fi
  no_crashes "$tool"
  replay+=("$out/default/queue" "$out/default/hangs")
done

out=$work/sparse
echo "sparse reader: $(awk '$1 == "execs_done" { print $3 }' "$out/default/fuzzer_stats") runs"
no_crashes sparse
# Read the table or refuse it (status 0 or 1), never more, under the sanitizers.
for input in "$out"/default/queue/id* "$out"/default/hangs/id*; do
  [ -e "$input" ] || continue
  status=0
  ASAN_OPTIONS=halt_on_error=1 timeout 10 "$top/build/asan/sparse_read" "$input" || status=$?
  [ "$status" -le 1 ] || { echo "sparse reader: status $status on $input" >&2; exit 1; }
done

out=$work/boot
echo "boot reader: $(awk '$1 == "execs_done" { print $3 }' "$out/default/fuzzer_stats") runs"
no_crashes boot
# Whatever the file holds, status 0 and no broken promise, under the sanitizers.
for input in "$out"/default/queue/id* "$out"/default/hangs/id*; do
  [ -e "$input" ] || continue
  status=0
  ASAN_OPTIONS=halt_on_error=1 timeout 10 "$top/build/asan/boot_read" "$input" || status=$?
  [ "$status" -eq 0 ] || { echo "boot reader: status $status on $input" >&2; exit 1; }
done

echo "fuzz: replaying every input kept through the three sanitized tools, against the model"
# Every kept input, and anything AFL took for a hang, under the sanitizers and
# against the model; a hang that is real times out here too and fails.
TARNIFEX_BIN="$top/build/asan/tarnifex" TARNIFEX_LIST_BIN="$top/build/asan/tarnifex-list" \
  TARNIFEX_CAT_BIN="$top/build/asan/tarnifex-cat" \
  ASAN_OPTIONS=halt_on_error=1 "$top/build/asan/fuzz_check" "${replay[@]}"
