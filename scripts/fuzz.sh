#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/, clang with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each one for SECONDS
# (default 10) from its seed corpus. One line per target: name, runs,
# result. Exits non-zero when any target finds a crash, a leak, a sanitizer
# report, a time-out or a broken property; the input that failed is kept in
# build-fuzz/fuzz-failures/<target>/ and the target's output beside it.
#
#   bash scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECONDS_EACH=${1:-10}
JOBS=${JOBS:-$(nproc)}
BUILD=${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}

if ! [[ $SECONDS_EACH =~ ^[0-9]+$ ]] || ((SECONDS_EACH < 1)); then
  echo "usage: scripts/fuzz.sh [SECONDS]" >&2
  exit 2
fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DQUORLIN_FUZZ=ON -DQUORLIN_WERROR=ON -DQUORLIN_ASSET_QUALITY=1 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" "${launcher[@]}" >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target quorlin_fuzzers

# A sanitizer report ends the run with the input kept; leaks count.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
unset LSAN_OPTIONS

RUNS=$BUILD/fuzz-runs
FAILS=$BUILD/fuzz-failures
rm -rf "$RUNS"
mkdir -p "$RUNS" "$FAILS"

# The targets' throwaway application folders: in memory where possible
# (the stores flush each save to disk), removed when the script ends.
TMPDIR=$(mktemp -d "$([[ -d /dev/shm && -w /dev/shm ]] && echo /dev/shm || echo "$RUNS")/quorlin-fuzz-run.XXXXXX")
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT

targets=()
for seeds in "$ROOT"/fuzz/corpus/*/; do
  targets+=("$(basename "$seeds")")
done

# Runs one target; its outcome goes to $RUNS/<name>.{log,rc}.
run_one() {
  local name=$1 program=$BUILD/fuzz/${1}_fuzz
  local work=$RUNS/$name/corpus
  rm -rf "$FAILS/$name"
  mkdir -p "$work" "$FAILS/$name"
  set +e
  # New inputs go to the work corpus; the seeds in the tree stay as they are.
  "$program" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$FAILS/$name/" "$work" "$ROOT/fuzz/corpus/$name" \
    >"$RUNS/$name.log" 2>&1
  echo $? >"$RUNS/$name.rc"
  set -e
}

# Several targets at a time; each runs on one core.
running=0
for name in "${targets[@]}"; do
  if [[ ! -x $BUILD/fuzz/${name}_fuzz ]]; then
    echo "fuzz: no program for the seed corpus fuzz/corpus/$name" >&2
    echo 1 >"$RUNS/$name.rc"
    continue
  fi
  run_one "$name" &
  running=$((running + 1))
  if ((running >= JOBS)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

status=0
printf '%-18s %12s  %s\n' target runs result
for name in "${targets[@]}"; do
  rc=$(cat "$RUNS/$name.rc" 2>/dev/null || echo 1)
  log=$RUNS/$name.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" 2>/dev/null | tail -1)
  artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" 2>/dev/null | tail -1)
  if [[ $rc == 0 ]] && ! grep -qE '^==[0-9]+==ERROR|runtime error:|==MISMATCH==' "$log"; then
    result=ok
  else
    status=1
    cp "$log" "$FAILS/$name/output.log" 2>/dev/null || true
    reason=$(grep -m1 -oE 'ERROR: [A-Za-z]+: [a-z-]+|runtime error: .*|==MISMATCH== .{0,120}|ERROR: libFuzzer: [a-z-]+' "$log" || true)
    result="FAILED${reason:+ ($reason)}; input: ${artifact:-none}; output: $FAILS/$name/output.log"
  fi
  printf '%-18s %12s  %s\n' "$name" "${runs:-0}" "$result"
done
exit $status
