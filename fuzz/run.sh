#!/usr/bin/env bash
# run.sh - a bounded AFL++ campaign against the real tool, then every input it
# kept or flagged is replayed under the sanitizers and held to the model.
#   fuzz/run.sh [SECONDS]     default 60; fuzz/run.sh 600 for a longer campaign
# Fails on any crash, any real hang, and any input where the tool differs from the model.
set -euo pipefail
secs=${1:-60}
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

echo "fuzz: building the tool for AFL++, and the sanitized tool that replays its inputs"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null
cmake --preset asan >/dev/null
cmake --build --preset asan --target tarnifex fuzz_check >/dev/null

# Standard-layout outputs land in the current folder, numbered ones beside
# AFL's input file: keep both in a scratch folder, in memory where possible.
scratch=/dev/shm
[ -d "$scratch" ] && [ -w "$scratch" ] || scratch=${TMPDIR:-/tmp}
work=$(mktemp -d "$scratch/tarnifex-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/cwd"

echo "fuzz: AFL++ runs for $secs s"
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1 AFL_QUIET=1
(cd "$work/cwd" && afl-fuzz -i "$top/fuzz/seeds" -o "$work/out" -x "$top/fuzz/tarnifex.dict" \
  -t 2000 -V "$secs" -- "$top/build/fuzz/tarnifex" @@ >"$work/afl.log" 2>&1) || {
  tail -n 30 "$work/afl.log"
  echo "afl-fuzz failed" >&2
  exit 1
}

stats=$work/out/default/fuzzer_stats
for key in execs_done execs_per_sec corpus_count edges_found total_edges bitmap_cvg saved_crashes saved_hangs; do
  printf '%-14s %s\n' "$key" "$(awk -v k="$key" '$1 == k { print $3 }' "$stats")"
done

# Keep the corpus for a coverage report if asked to.
if [ -n "${TARNIFEX_FUZZ_KEEP:-}" ]; then
  rm -rf "$TARNIFEX_FUZZ_KEEP"
  cp -r "$work/out/default/queue" "$TARNIFEX_FUZZ_KEEP"
fi

crashes=$(find "$work/out/default/crashes" -type f ! -name README.txt | wc -l)
if [ "$crashes" -gt 0 ]; then
  echo "crashes found:" >&2
  find "$work/out/default/crashes" -type f ! -name README.txt >&2
  mkdir -p "$top/build/fuzz-findings"
  cp "$work/out/default/crashes"/id* "$top/build/fuzz-findings/" 2>/dev/null || true
  exit 1
fi

echo "fuzz: replaying every input it kept against the model, under the sanitizers"
# Every kept input, and anything AFL took for a hang, under the sanitizers and
# against the model; a hang that is real times out here too and fails.
TARNIFEX_BIN="$top/build/asan/tarnifex" ASAN_OPTIONS=halt_on_error=1 \
  "$top/build/asan/fuzz_check" "$work/out/default/queue" "$work/out/default/hangs"
