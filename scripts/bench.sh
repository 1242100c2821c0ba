#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks, runs every benchmark
# program below build/bench/ (the programs named *_bench; the baseline
# programs beside them, such as gtk_minimal_webview, are only started by the
# benchmarks) and prints one table: each hot path, our figure, the baseline's
# figure measured in the same run (where the program measures one), and the
# ratio (above 1: ours is faster, or smaller for memory).
#
# Usage: scripts/bench.sh [--gtk-rounds N] [--timeout SECONDS] [BUILD_DIR]
#   --gtk-rounds N     rounds of the GTK benchmarks (start-up, 100 MiB read, 64 MiB write; default 5)
#   --timeout SECONDS  time limit of each program (default 1800)
#   BUILD_DIR          the build folder (default: build)
# Extra Google Benchmark flags can be passed in BENCH_ARGS, for example
# BENCH_ARGS=--benchmark_filter=Upload/100 for a quick run of one benchmark.
#
# Without a display the GTK benchmarks run under a virtual one of
# its own (xvfb-run). Every program runs under a time limit; a program that
# fails or runs out of time is named, its rows are left out, and the script
# exits non-zero after printing the table of the others.
set -uo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat >&2 <<'USAGE'
usage: scripts/bench.sh [--gtk-rounds N] [--timeout SECONDS] [BUILD_DIR]
  --gtk-rounds N     rounds of the GTK benchmarks (start-up, 100 MiB read, 64 MiB write; default 5)
  --timeout SECONDS  time limit of each program (default 1800)
  BUILD_DIR          the build folder (default: build)
USAGE
  exit 2
}

BUILD=build
GTK_ROUNDS=5
LIMIT=1800
while (($#)); do
  case $1 in
    --gtk-rounds) [[ $# -ge 2 && $2 =~ ^[1-9][0-9]*$ ]] || usage; GTK_ROUNDS=$2; shift 2 ;;
    --gtk-rounds=*) GTK_ROUNDS=${1#*=}; [[ $GTK_ROUNDS =~ ^[1-9][0-9]*$ ]] || usage; shift ;;
    --timeout) [[ $# -ge 2 && $2 =~ ^[1-9][0-9]*$ ]] || usage; LIMIT=$2; shift 2 ;;
    --timeout=*) LIMIT=${1#*=}; [[ $LIMIT =~ ^[1-9][0-9]*$ ]] || usage; shift ;;
    -h|--help) usage ;;
    -*) echo "bench: unknown option $1" >&2; usage ;;
    *) BUILD=$1; shift ;;
  esac
done
JOBS=${JOBS:-$(nproc)}

bash scripts/install-deps.sh >&2 || { echo "bench: installing the dependencies failed" >&2; exit 1; }
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2 -DQUORLIN_BUILD_BENCH=ON >/dev/null ||
  { echo "bench: configuring $BUILD failed" >&2; exit 1; }
cmake --build "$BUILD" -j "$JOBS" >/dev/null || { echo "bench: the build failed (cmake --build $BUILD)" >&2; exit 1; }

OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

mapfile -t programs < <(find "$BUILD/bench" -mindepth 2 -maxdepth 2 -type f -perm -u+x -name '*_bench' | sort)
if ((${#programs[@]} == 0)); then
  echo "bench: no benchmark programs below $BUILD/bench" >&2
  exit 1
fi

failed=()
for program in "${programs[@]}"; do
  name=$(basename "$program")
  echo "bench: running $name" >&2
  # shellcheck disable=SC2206
  extra=(${BENCH_ARGS:-})
  if [[ $name == gtk_*_bench ]]; then
    cmd=("$program" --rounds "$GTK_ROUNDS" --json "$OUT/$name.rows.json")
    if [[ -z ${DISPLAY:-} ]] && command -v xvfb-run >/dev/null; then
      cmd=(xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "${cmd[@]}")
    fi
  else
    cmd=("$program" "${extra[@]}" --benchmark_out="$OUT/$name.json" --benchmark_out_format=json)
  fi
  timeout --kill-after=30 "$LIMIT" "${cmd[@]}" >"$OUT/$name.txt" 2>"$OUT/$name.err" </dev/null
  rc=$?
  if ((rc != 0)); then
    if ((rc == 124 || rc == 137)); then why="ran out of its $LIMIT s"; else why="exit status $rc"; fi
    echo "bench: $name FAILED ($why)" >&2
    tail -n 20 "$OUT/$name.err" | sed "s/^/  $name: /" >&2
    failed+=("$name ($why)")
    rm -f "$OUT/$name.json" "$OUT/$name.rows.json"
  fi
done

python3 - "$OUT" <<'EOF'
import json, os, re, sys

# Our hot path -> the baseline measured beside it in the same program (the
# same argument is appended to both names), and how the table names it.
BASELINES = {
    "BM_StrictParse": "BM_NlohmannParse",
    "BM_StrictToNlohmann": "BM_NlohmannParse",
    "BM_Get": "BM_OneShot",
    "BM_VerifyPrehashed": "BM_MinisignCommand",
}
BASELINE_TITLES = {
    "BM_NlohmannParse": "nlohmann::json::parse",
    "BM_OneShot": "plain Brotli",
    "BM_MinisignCommand": "minisign -V",
}
BASELINE_NAMES = set(BASELINES.values())
# Parts of a benchmark's name that say how it ran, not what it measures.
RUN_SUFFIX = re.compile(r"/(iterations:\d+|min_time:[0-9.]+|repeats:\d+|manual_time|real_time|process_time)")

def seconds(run):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[run.get("time_unit", "ns")]
    return run["real_time"] * scale

def time_text(t):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if t >= scale:
            return f"{t / scale:.3g} {unit}"
    return f"{t / 1e-9:.3g} ns"

def rate_text(bps):
    return f"{bps / 1e6:.1f} MB/s"

def figure(run):
    return rate_text(run["bytes_per_second"]) if "bytes_per_second" in run else time_text(seconds(run))

rows = []
errors = []
folder = sys.argv[1]
for file in sorted(os.listdir(folder)):
    path = os.path.join(folder, file)
    if file.endswith(".rows.json"):  # rows a program wrote itself
        program = file[: -len(".rows.json")]
        with open(path) as f:
            for r in json.load(f):
                rows.append((f'{program}: {r["path"]}', r["ours"], r["baseline"], r["ratio"]))
        continue
    if not file.endswith(".json"):
        continue
    program = file[:-5]
    with open(path) as f:
        text = f.read()
    if not text.strip():  # a filter that matched none of this program's benchmarks
        continue
    runs = []
    for r in json.loads(text).get("benchmarks", []):
        if r.get("run_type", "iteration") != "iteration":
            continue
        if r.get("error_occurred"):
            errors.append(f'{program}: {r["name"]}: {r.get("error_message", "failed")}')
        else:
            runs.append(r)
    by_name = {RUN_SUFFIX.sub("", r["name"]): r for r in runs}
    for name, run in by_name.items():
        base, _, arg = name.partition("/")
        if base in BASELINE_NAMES:
            continue
        hot = f"{program}: {name}"
        baseline = by_name.get(BASELINES[base] + ("/" + arg if arg else "")) if base in BASELINES else None
        if baseline:
            title = BASELINE_TITLES.get(baseline["name"].partition("/")[0], "")
            if "bytes_per_second" in run and "bytes_per_second" in baseline:
                ratio = run["bytes_per_second"] / baseline["bytes_per_second"]
            else:
                ratio = seconds(baseline) / seconds(run)
            rows.append((hot, figure(run), f"{figure(baseline)} ({title})", f"{ratio:.2f}"))
        elif "baseline_seconds" in run:
            # The program measured its baseline itself (median of rounds);
            # the label names it.
            ours_s, base_s = seconds(run), run["baseline_seconds"]
            if "bytes_per_second" in run:
                base_fig = rate_text(run["bytes_per_second"] * ours_s / base_s)
            else:
                base_fig = time_text(base_s)
            label = run.get("label", "")
            rows.append((hot, figure(run), f"{base_fig} ({label})" if label else base_fig, f"{base_s / ours_s:.2f}"))
        else:
            rows.append((hot + (f' ({run["label"]})' if run.get("label") else ""), figure(run), "-", "-"))

header = ("hot path", "ours", "baseline", "ratio")
widths = [max(len(r[i]) for r in rows + [header]) for i in range(4)]
line = lambda r: "  ".join([r[0].ljust(widths[0])] + [r[i].rjust(widths[i]) for i in range(1, 4)])
print(line(header))
print("  ".join("-" * w for w in widths))
for r in rows:
    print(line(r))
for e in errors:
    print(f"bench: FAILED {e}", file=sys.stderr)
sys.exit(3 if errors else 0)
EOF
table_rc=$?

if ((${#failed[@]})); then
  echo "bench: these programs failed, their rows are missing: ${failed[*]}" >&2
  exit 1
fi
exit $table_rc
