#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in an optimised
# build and once under AddressSanitizer + UndefinedBehaviorSanitizer; then
# runs the fuzz targets briefly (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}

bash scripts/install-deps.sh

# Compiled through ccache where it is installed: a build of sources it has
# compiled before (an earlier run whose cache folder was kept) is mostly
# taken from its cache.
# Paths below the project are hashed relative to it, so another clone of
# the same sources (in another folder) takes the same cache entries.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
fi

build() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -DQUORLIN_ASSET_QUALITY=1 -DQUORLIN_WERROR=ON "${launcher[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

# Optimised without debug information (the quicker build); the sanitizer
# build at -O1 with line tables, enough for readable reports.
build build -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2
build build-asan -DQUORLIN_SANITIZE=ON -DQUORLIN_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
# Leaks the GUI libraries keep for the life of the process, by library name.
export LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan-suppressions.txt:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$ROOT/scripts/ubsan-suppressions.txt"
status=0
for dir in build build-asan; do
  echo "== tests in $dir"
  bash scripts/desktop-session.sh ctest --test-dir "$ROOT/$dir" --output-on-failure -j "$JOBS" || status=1
done

# Every fuzz target for a short while (FUZZ_SECONDS each, several at a time);
# a finding fails the run and its input stays in build-fuzz/fuzz-failures/.
echo "== fuzzing"
bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}" || status=1
exit $status
