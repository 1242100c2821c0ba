#!/usr/bin/env bash
# The real window's bounds as a user's build sees them: the application
# built with the measurement page of bench/gtk/measure_dist embedded as its
# web interface. Its first window drives (oversized calls and commands, a
# call with 64 MiB of arguments less 64 bytes, 64 Mi "€" of arguments, a
# 64 MiB fs.writeFile, 512 menu changes beside a window menu of 512 items);
# the second, which it opens, asks app.getVersion() every 50 ms and reports
# its longest wait for each step. This script starts the application,
# samples its (UI) process's resident size every 10 ms and prints, for each
# step, its outcome, the other window's longest wait and what the UI process
# grew by. Run inside a throwaway desktop session:
#   cmake -S . -B build-dist -DCMAKE_BUILD_TYPE=Release -DQUORLIN_WEB_DIST=$PWD/bench/gtk/measure_dist
#   cmake --build build-dist --target quorlin
#   bash scripts/desktop-session.sh bash bench/gtk/measure_page.sh build-dist/src/lib/quorlin
set -u
exec python3 - "$1" <<'PY'
import glob, json, os, subprocess, sys, time
# Only a result written by this run counts, never one an earlier run left.
started = time.time()
app = subprocess.Popen([sys.argv[1]], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
samples, result, last_look = [], None, 0
while app.poll() is None:
    try:
        with open(f"/proc/{app.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    samples.append((int(time.time() * 1000), int(line.split()[1])))
    except OSError:
        break
    if time.time() - last_look > 0.5:
        last_look = time.time()
        for path in glob.glob(os.path.expanduser("~/**/result.json"), recursive=True, include_hidden=True):
            try:
                if os.path.getmtime(path) >= started:
                    result = json.load(open(path))
            except (OSError, ValueError):
                pass
        if result is not None:
            break
    time.sleep(0.01)
app.terminate()
app.wait()
result = result or {"failed": "no result"}
for name, r in result.items():
    if not isinstance(r, dict):
        print(name, r); continue
    before = [kb for t, kb in samples if t <= r["t0"]]
    base = before[-1] if before else samples[0][1]
    during = [kb for t, kb in samples if r["t0"] <= t <= r["t1"] + 1000]
    peak = max(during) if during else base
    print(f"{name}: {r['out']!r}; page's time {r['ms']} ms; other window's longest wait {r['longestWait']} ms; "
          f"UI process grew {(peak - base) / 1024:.0f} MiB (from {base / 1024:.0f} MiB)")
PY
