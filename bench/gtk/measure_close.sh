#!/usr/bin/env bash
# What a page keeps as its window closes, in a user's build: the application
# built with the page of bench/gtk/close_dist embedded as its web interface,
# under openbox, closed as a user closes it (the window manager's close) or
# by its page's own close(). For each case and run it prints whether every
# file the page wrote is on disk exact (and, for the last window, how long
# after the close the process ended). Run inside a throwaway desktop session:
#   cmake -S . -B build-dist -DCMAKE_BUILD_TYPE=Release -DQUORLIN_WEB_DIST=$PWD/bench/gtk/close_dist
#   cmake --build build-dist --target quorlin
#   bash scripts/desktop-session.sh bash bench/gtk/measure_close.sh build-dist/src/lib/quorlin
set -u
exec python3 - "$1" <<'PY'
import json, os, shutil, signal, subprocess, sys, tempfile, time

APP = os.path.abspath(sys.argv[1])
KiB, MiB = 1024, 1024 * 1024

def pattern(size, seed):
    return bytes(((i * 31 + seed * 7) >> 2) & 255 for i in range(size))

PATTERNS = {}
def made(size, seed):
    # The pattern repeats every 1024 bytes (31 * 1024 / 4 is a multiple of 256).
    key = (size, seed)
    if key not in PATTERNS:
        block = pattern(min(size, 1024), seed)
        PATTERNS[key] = (block * (size // len(block) + 1))[:size]
    return PATTERNS[key]

def wait(cond, limit):
    end = time.time() + limit
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.005)
    return cond()

def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None

def main_window_id():
    # The main window is titled with the product's name alone; the others
    # "{title} - Quorlin".
    out = subprocess.run(["wmctrl", "-l"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split(None, 3)
        if len(parts) == 4 and parts[3] == "Quorlin":
            return parts[0]
    return None

def run(plan, check, delay=0.0):
    root = tempfile.mkdtemp(prefix="quorlin-close-")
    env = dict(os.environ, HOME=root + "/home", XDG_DATA_HOME=root + "/data",
               XDG_CONFIG_HOME=root + "/config", XDG_CACHE_HOME=root + "/cache")
    data = root + "/data/com.quorlin.app"
    os.makedirs(data)
    with open(data + "/close-plan.json", "w") as f:
        json.dump(plan, f)
    app = subprocess.Popen([APP], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        at = lambda name: os.path.join(data, name)
        up = lambda: os.path.exists(at("ready")) or plan["kind"] in ("busy", "many", "reopen")
        if not wait(lambda: up() and (plan.get("last") or os.path.exists(at("second-up"))) and (plan.get("close") == "own" or main_window_id()), 60):
            return "the page did not start" + (": " + read(at("page-failed")).decode() if read(at("page-failed")) else "")
        closed_at = None
        if plan["kind"] == "inflight":
            open(at("go"), "w").close()
            time.sleep(delay)
        if plan.get("close") == "wm" or plan["kind"] == "inflight":
            main = main_window_id()
            if main is None:
                return "no main window to close"
            subprocess.run(["wmctrl", "-i", "-c", main], check=True)
            closed_at = time.time()
        outcome = check(at, app)
        if plan.get("last"):
            ended = wait(lambda: app.poll() is not None, 30)
            outcome += f"; the process ended {time.time() - (closed_at or time.time()):.1f} s after the close" if ended \
                else "; the process did not end"
        return outcome
    finally:
        if app.poll() is None:
            app.send_signal(signal.SIGTERM)
            try:
                app.wait(10)
            except subprocess.TimeoutExpired:
                app.kill()
                app.wait()
        shutil.rmtree(root, ignore_errors=True)

def files_exact(at, app, names, last):
    # For the last window the files are read once the process has ended.
    if last:
        wait(lambda: app.poll() is not None, 30)
    ok = wait(lambda: all(read(at(n)) == want for n, want in names.items()), 1 if last else 60)
    if ok:
        return "all exact"
    return "lost: " + ", ".join(f"{n} ({len(read(at(n)) or b'')} of {len(want)} B)"
                                 for n, want in names.items() if read(at(n)) != want)

def drafts_case(event, close, drafts, appends, last=False):
    plan = {"kind": "drafts", "event": event, "close": close, "drafts": drafts, "appends": appends, "last": last}
    names = {f"draft.{i}": made(s, i) for i, s in enumerate(drafts)}
    names["draft.log"] = b"".join(made(s, 100 + i) for i, s in enumerate(appends))
    return plan, lambda at, app: files_exact(at, app, names, last)

def inflight_case(writes, appends, last=False):
    plan = {"kind": "inflight", "writes": writes, "appends": appends, "last": last}
    names = {f"draft.{i}": made(s, i) for i, s in enumerate(writes)}
    names["draft.log"] = b"".join(made(s, 100 + i) for i, s in enumerate(appends))
    return plan, lambda at, app: files_exact(at, app, names, last)

def busy_check(at, app):
    if not wait(lambda: read(at("result.json")) is not None, 60):
        return "no result"
    outcomes = json.loads(read(at("result.json")))
    exact = read(at("draft.0")) == made(8 * MiB, 0) and read(at("draft.1")) == made(70 * KiB, 1)
    order = all(os.stat(at("after.log")).st_mtime_ns >= os.stat(at(n)).st_mtime_ns for n in ("draft.0", "draft.1"))
    return f"answers {outcomes}; writes {'exact' if exact else 'NOT exact'}; the append {'after them' if order else 'BEFORE them'}"

def many_check(at, app):
    if not wait(lambda: read(at("result.json")) is not None, 120):
        return "no result"
    result = json.loads(read(at("result.json")))
    files = {}
    for c in result["calls"]:
        b = made(c["size"], c["seed"])
        files[c["file"]] = files.get(c["file"], b"") + b if c["append"] else b
    bad = [o for o in result["outcomes"] if o != "ok"]
    wrong = [f for f, want in files.items() if read(at(f"many.{f}")) != want]
    return f"{len(result['outcomes'])} calls, {len(bad)} refused {bad[:2]}; files not as made: {wrong}"

def reopen_check(at, app):
    if not wait(lambda: read(at("result.json")) is not None, 60):
        return "no result"
    return read(at("result.json")).decode()

leaving = [KiB, MiB + KiB, 8 * MiB, 32 * MiB]
hidden = [KiB, 65 * KiB, MiB + KiB, 8 * MiB]
cases = []
for event in ("pagehide", "beforeunload"):
    for close in ("wm", "own"):
        cases.append((f"{event} drafts, {close} close", *drafts_case(event, close, leaving, [16]), 0))
cases.append(("visibilitychange drafts, wm close", *drafts_case("visibilitychange", "wm", hidden, [8 * MiB, 16]), 0))
cases.append(("last window: pagehide drafts, wm close", *drafts_case("pagehide", "wm", [KiB, 8 * MiB], [16], last=True), 0))
for delay in (0, 0.3, 0.6):
    for _ in range(2):
        cases.append((f"writes in flight, wm close {int(delay * 1000)} ms later",
                      *inflight_case([65 * KiB, MiB + KiB, 8 * MiB, 32 * MiB], [8 * MiB, 16]), delay))
cases.append(("last window: writes in flight, wm close at once",
              *inflight_case([65 * KiB, MiB + KiB, 8 * MiB, 32 * MiB], [8 * MiB, 16], last=True), 0))
for _ in range(3):
    cases.append(("8 MiB, 70 KiB and an append, then 6 s of work", {"kind": "busy", "busy": 6000}, busy_check, 0))
# A POSTed write holds twice its bytes of the pages' 256 MiB budget until it
# is answered: a burst of at most 120 MiB stays inside it.
for seed in (1, 2):
    cases.append((f"200 un-awaited writes and appends, seed {seed}",
                  {"kind": "many", "count": 200, "seed": seed, "budget": 120 * MiB}, many_check, 0))
cases.append(("workspace window closed and reopened at once", {"kind": "reopen", "rounds": 4}, reopen_check, 0))

only = os.environ.get("CLOSE_CASES")
for name, plan, check, delay in cases:
    if only and only not in name:
        continue
    print(f"{name}: {run(plan, check, delay)}", flush=True)
PY
