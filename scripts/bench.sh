#!/usr/bin/env bash
# Builds the benchmarks, runs every benchmark program below build/bench/ and
# prints one table: each hot path, our figure, the baseline's figure measured
# in the same run (where the program measures one), and the ratio of the two
# speeds (above 1: ours is faster).
# Usage: scripts/bench.sh [BUILD_DIR]   (default: build)
# Extra Google Benchmark flags can be passed in BENCH_ARGS, for example
# BENCH_ARGS=--benchmark_min_time=0.05 for a quick run.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
JOBS=${JOBS:-$(nproc)}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2 -DQUORLIN_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS" >/dev/null

OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

mapfile -t programs < <(find "$BUILD/bench" -mindepth 2 -maxdepth 2 -type f -perm -u+x | sort)
if ((${#programs[@]} == 0)); then
  echo "bench: no benchmark programs below $BUILD/bench" >&2
  exit 1
fi
for program in "${programs[@]}"; do
  name=$(basename "$program")
  echo "bench: running $name" >&2
  # shellcheck disable=SC2086
  "$program" ${BENCH_ARGS:-} --benchmark_out="$OUT/$name.json" --benchmark_out_format=json \
    >"$OUT/$name.txt" 2>"$OUT/$name.err" || { cat "$OUT/$name.err" >&2; exit 1; }
done

python3 - "$OUT" <<'EOF'
import json, os, sys

# Our hot path -> the baseline measured beside it in the same program (the
# same argument is appended to both names).
BASELINES = {
    "BM_StrictParse": "BM_NlohmannParse",
    "BM_StrictToNlohmann": "BM_NlohmannParse",
    "BM_Get": "BM_OneShot",
    "BM_RecordingUpload": "BM_CurlPut",
}
BASELINE_NAMES = set(BASELINES.values())

def seconds(run):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[run.get("time_unit", "ns")]
    return run["real_time"] * scale

def figure(run):
    if "bytes_per_second" in run:
        return f'{run["bytes_per_second"] / 1e6:.1f} MB/s'
    t = seconds(run)
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if t >= scale:
            return f"{t / scale:.3g} {unit}"
    return f"{t / 1e-9:.3g} ns"

rows = []
folder = sys.argv[1]
for file in sorted(os.listdir(folder)):
    if not file.endswith(".json"):
        continue
    program = file[:-5]
    with open(os.path.join(folder, file)) as f:
        text = f.read()
    if not text.strip():  # a filter that matched none of this program's benchmarks
        continue
    runs = [r for r in json.loads(text).get("benchmarks", [])
            if r.get("run_type", "iteration") == "iteration" and not r.get("error_occurred")]
    by_name = {r["name"]: r for r in runs}
    for run in runs:
        base, _, arg = run["name"].partition("/")
        if base in BASELINE_NAMES:
            continue
        path = f'{program}: {run["name"]}' + (f' ({run["label"]})' if run.get("label") else "")
        baseline = by_name.get(BASELINES[base] + ("/" + arg if arg else "")) if base in BASELINES else None
        if baseline:
            # Throughputs where the program reports them, else times.
            if "bytes_per_second" in run and "bytes_per_second" in baseline:
                ratio = f'{run["bytes_per_second"] / baseline["bytes_per_second"]:.2f}'
            else:
                ratio = f"{seconds(baseline) / seconds(run):.2f}"
            rows.append((path, figure(run), figure(baseline), ratio))
        else:
            rows.append((path, figure(run), "-", "-"))

header = ("hot path", "ours", "baseline", "ratio")
widths = [max(len(r[i]) for r in rows + [header]) for i in range(4)]
line = lambda r: "  ".join([r[0].ljust(widths[0])] + [r[i].rjust(widths[i]) for i in range(1, 4)])
print(line(header))
print("  ".join("-" * w for w in widths))
for r in rows:
    print(line(r))
EOF
