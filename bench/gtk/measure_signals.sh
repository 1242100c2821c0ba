#!/usr/bin/env bash
# What a signal leaves of an autosaved document, in a user's build: the
# application built with the page of bench/gtk/signal_dist embedded as its
# web interface (a 20 MiB document saved every 150 ms, each save awaited, a
# 1 MiB draft written in `pagehide`), under openbox, sent SIGTERM (two
# trials), SIGHUP and SIGINT as a save is written (its file seen cut short on
# disk); then the ends of a desktop session,
# 3 runs each (session_trial below): SIGTERM then SIGHUP at once, to the
# program and to every process of it; SIGTERM then SIGHUP 50 ms later;
# SIGTERM with the session bus gone (the program on a dbus-daemon of its
# own, ended); SIGINT twice 20 ms apart; last, the X server ended (an Xvfb
# of the application's own, SIGTERM, SIGKILL, SIGTERM) as a save is
# written, and whether the display's loss was logged; then the compositor
# ended the same way (a headless weston of the application's own, with
# XWayland: SIGTERM 3 times, SIGKILL once; QUORLIN_MEASURE=weston runs
# these alone, without openbox). For each trial it prints the exit
# status, how long after the signal the process ended, whether the document
# on disk is a whole save no older than the last one answered ok, whether
# the draft is on disk exact, and the application's processes still running
# 5 s after it ended. Run inside a throwaway desktop session:
#   cmake -S . -B build-dist -DCMAKE_BUILD_TYPE=Release -DQUORLIN_WEB_DIST=$PWD/bench/gtk/signal_dist
#   cmake --build build-dist --target quorlin
#   bash scripts/desktop-session.sh bash bench/gtk/measure_signals.sh build-dist/src/lib/quorlin
# (the tests' build of the same, build/tests/gtk/quorlin-autosave, serves
# too). Starts openbox itself when no window manager runs.
set -u
exec python3 - "$1" <<'PY'
import json, os, shutil, signal, subprocess, sys, tempfile, time

APP = os.path.abspath(sys.argv[1])
MiB = 1024 * 1024
SIZE, DRAFT = 20 * MiB, MiB

def made(size, seed):
    # The pattern repeats every 1024 bytes (31 * 1024 / 4 is a multiple of 256).
    block = bytes(((i * 31 + seed * 7) >> 2) & 255 for i in range(1024))
    return (block * (size // 1024 + 1))[:size]

def wait(cond, limit):
    end = time.time() + limit
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.01)
    return cond()

def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None

def tree(root):
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                line = f.read()
        except OSError:
            continue
        rest = line[line.rfind(")") + 2:].split()
        parents[int(name)] = (int(rest[1]), rest[19])
    out, i = [root], 0
    while i < len(out):
        out += [p for p, (pp, _) in parents.items() if pp == out[i]]
        i += 1
    return [(p, parents[p][1]) for p in out[1:] if p in parents]

def running(pid, started):
    try:
        with open(f"/proc/{pid}/stat") as f:
            line = f.read()
    except OSError:
        return False
    rest = line[line.rfind(")") + 2:].split()
    return rest[19] == started and rest[0] not in "ZX"

def name_of(pid):
    return (read(f"/proc/{pid}/comm") or b"?").decode().strip()

def own_bus():
    # A session bus for one trial: its address and its daemon's pid.
    out = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                         capture_output=True, text=True).stdout.split("\n")
    return out[0].strip(), int(out[1])

class Trial:
    # One run of the application on a data root of its own, with the page's
    # plan; what every trial reads and leaves behind.
    def __init__(self, prefix, plan, env=None):
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.data = self.root + "/local-data"
        os.makedirs(self.data)
        with open(self.data + "/plan.json", "w") as f:
            json.dump(plan, f)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.root, **(env or {}))
        self.app = None

    def at(self, name):
        return os.path.join(self.data, name)

    def saved(self):
        return int((read(self.at("saved")) or b"0").decode() or 0)

    def start(self, env=None):
        self.log = open(self.root + "/output.log", "wb")
        # The ending signals as a desktop starts it: none ignored, also when
        # this script runs as a background job (SIGINT ignored).
        self.app = subprocess.Popen([APP, "--data-root", self.root], env=dict(self.env, **(env or {})),
                                    stdout=self.log, stderr=subprocess.STDOUT,
                                    preexec_fn=lambda: [signal.signal(s, signal.SIG_DFL)
                                                        for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)])

    def first_saves(self):
        # None once two saves were answered ok, else what went wrong.
        if not wait(lambda: self.saved() >= 2 or read(self.at("failed")) is not None, 60):
            return "the page did not save"
        if read(self.at("failed")) is not None:
            return "a save failed: " + read(self.at("failed")).decode()
        return None

    def writing(self):
        # Waits (at most a minute) until a save is being written: the
        # document's file is seen cut short (it is written in place). Answers
        # its size then.
        def short():
            try:
                return os.stat(self.at("document.bin")).st_size < SIZE
            except OSError:
                return False
        end = time.time() + 60
        while not short() and time.time() < end:
            time.sleep(0.001)
        return len(read(self.at("document.bin")) or b"")

    def document(self):
        last = self.saved()
        doc = read(self.at("document.bin")) or b""
        if doc == made(SIZE, last % 128):
            return f"the save answered last (#{last}), whole"
        if doc == made(SIZE, (last + 1) % 128):
            return f"the save after the one answered last (#{last + 1}), whole"
        return f"NOT a whole save ({len(doc)} bytes; the last answered was #{last})"

    def draft(self):
        return "exact" if read(self.at("draft.bin")) == made(DRAFT, 200) else "LOST"

    @staticmethod
    def left(processes):
        left = [f"{name_of(p)} ({p})" for p, started in processes if running(p, started)]
        return ", ".join(left) if left else "none"

    def end(self):
        if self.app is not None:
            if self.app.poll() is None:
                self.app.kill()
                self.app.wait()
            for p, started in tree(self.app.pid):
                if running(p, started):
                    os.kill(p, signal.SIGKILL)
            self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)

def session_trial(events, after=0.0, to_tree=False, bus=False, early=False):
    # `events`: what is sent, in order ("BUS" ends the session bus), the
    # second `after` seconds after the first; `to_tree`: the signals go to
    # every process of the program; `early`: the second is a repeat (the
    # page then never returns from `beforeunload`, so the orderly end would
    # wait for its bound).
    t = Trial("quorlin-signal-", {"size": SIZE, "every": 150, "draft": DRAFT,
                                  "event": "beforeunload" if early else "pagehide", "spin": early})
    daemon = None
    try:
        if bus:
            address, daemon = own_bus()
            t.start({"DBUS_SESSION_BUS_ADDRESS": address})
        else:
            t.start()
        failed = t.first_saves()
        if failed:
            return failed
        processes = tree(t.app.pid)
        size_then = t.writing()
        def send(event):
            nonlocal daemon
            if event == "BUS":
                os.kill(daemon, signal.SIGTERM)
                daemon = None
                return
            t.app.send_signal(event)
            if to_tree:
                for p, started in processes:
                    if running(p, started):
                        try:
                            os.kill(p, event)
                        except OSError:
                            pass
        first_at = time.time()
        send(events[0])
        last_at = first_at
        for event in events[1:]:
            time.sleep(after)
            last_at = time.time()
            send(event)
        ended = wait(lambda: t.app.poll() is not None, 60)
        took, took_last = time.time() - first_at, time.time() - last_at
        if not ended:
            return "the process did not end within 60 s"
        time.sleep(5)
        return (f"exit status {t.app.returncode}; ended {took:.2f} s after the first event "
                f"({took_last:.2f} s after the last); document: {t.document()} "
                f"(the file held {size_then} bytes as the first came); draft: {t.draft()}; "
                f"processes left 5 s later: {Trial.left(processes)}")
    finally:
        t.end()
        if daemon is not None:
            os.kill(daemon, signal.SIGTERM)

def session_endings():
    cases = [
        ("SIGTERM then SIGHUP at once", dict(events=[signal.SIGTERM, signal.SIGHUP])),
        ("SIGTERM then SIGHUP at once, to every process", dict(events=[signal.SIGTERM, signal.SIGHUP], to_tree=True)),
        ("SIGTERM then SIGHUP 50 ms later", dict(events=[signal.SIGTERM, signal.SIGHUP], after=0.05)),
        ("SIGTERM with the session bus gone", dict(events=[signal.SIGTERM, "BUS"], bus=True)),
        ("SIGINT twice, 20 ms apart", dict(events=[signal.SIGINT, signal.SIGINT], after=0.02, early=True)),
    ]
    for name, case in cases:
        for run in range(3):
            print(f"{name} (run {run + 1}): {session_trial(**case)}", flush=True)

def server_ended(t, server, sig, display, whose, endings):
    # `server` (the application's display) sent `sig` as the document's file
    # is seen cut short: how the application ended, whether and when it
    # logged the display's loss (one of `endings` after "the display :N"),
    # the document, and its processes left 5 s later.
    processes = tree(t.app.pid)
    size_then = t.writing()
    signalled = time.time()
    server.send_signal(sig)
    lines = [b"the display :" + display.encode() + e for e in endings]
    logged = []  # when the application logged the display's loss
    def said():
        return any(l in (read(t.root + "/output.log") or b"") for l in lines)
    def over():
        if not logged and said():
            logged.append(time.time() - signalled)
        return t.app.poll() is not None
    ended = wait(over, 60)
    took = time.time() - signalled
    if not ended:
        return "the process did not end within 60 s"
    time.sleep(5)
    if not logged and said():
        logged.append(took)
    text = (read(t.root + "/output.log") or b"").decode(errors="replace")
    line = next((l for l in text.splitlines() if "the display :" in l), None)
    gone = f"logged {logged[0]:.2f} s after the signal: {line}" if logged else "NOT logged"
    return (f"exit status {t.app.returncode}; ended {took:.2f} s after {whose} signal; "
            f"display's loss {gone}; document: {t.document()} (the file held {size_then} bytes as the "
            f"signal came); processes left 5 s later: {Trial.left(processes)}")

def x_server_trial(sig):
    # The X server ended while a save is being written: the application runs
    # on an Xvfb of its own (no window manager), which gets `sig` as soon as
    # the document's file is seen cut short on disk (its save is being
    # written in place).
    t = Trial("quorlin-display-", {"size": SIZE, "every": 150, "draft": 0, "event": "pagehide", "spin": False})
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as lines:
        display = lines.readline().strip()
    try:
        if not display:
            return "Xvfb did not start"
        t.start({"DISPLAY": ":" + display})
        failed = t.first_saves()
        if failed:
            return failed
        return server_ended(t, xvfb, sig, display, "the X server's", [b" has gone"])
    finally:
        t.end()
        if xvfb.poll() is None:
            xvfb.kill()
        xvfb.wait()
        # What a killed Xvfb leaves: its lock file (its pid inside) and socket.
        lock = read(f"/tmp/.X{display}-lock") if display else None
        if lock is not None and lock.strip() == str(xvfb.pid).encode():
            for stale in (f"/tmp/.X{display}-lock", f"/tmp/.X11-unix/X{display}"):
                try:
                    os.remove(stale)
                except OSError:
                    pass

def weston_trial(sig):
    # The compositor ended while a save is being written: the application
    # runs on the XWayland of a weston of its own (headless, --xwayland),
    # which gets `sig` as soon as the document's file is seen cut short.
    t = Trial("quorlin-weston-", {"size": SIZE, "every": 150, "draft": 0, "event": "pagehide", "spin": False})
    run = tempfile.mkdtemp(prefix="quorlin-weston-run-")
    log = run + "/weston.log"
    weston = subprocess.Popen(["weston", "--backend=headless-backend.so", "--xwayland", "--socket=wayland-q",
                               "--idle-time=0", "--log=" + log], env=dict(os.environ, XDG_RUNTIME_DIR=run),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True)  # weston may signal its own group as it ends
    helpers = []
    display = None
    try:
        def listening():
            nonlocal display
            for line in (read(log) or b"").decode(errors="replace").splitlines():
                if "xserver listening on display :" in line:
                    display = line.rsplit(":", 1)[1].strip()
            return display is not None or weston.poll() is not None
        if not wait(listening, 20) or display is None:
            return "weston did not start XWayland"
        t.start({"DISPLAY": ":" + display, "WAYLAND_DISPLAY": run + "/wayland-q"})
        failed = t.first_saves()
        if failed:
            return failed
        helpers = tree(weston.pid)  # XWayland and weston's own clients
        return server_ended(t, weston, sig, display, "weston's", [b" has gone", b" is going"])
    finally:
        t.end()
        if weston.poll() is None:
            weston.kill()
        weston.wait()
        for p, started in helpers:
            if running(p, started):
                os.kill(p, signal.SIGKILL)
        # What a killed weston leaves: XWayland's lock file (weston's pid
        # inside) and socket.
        lock = read(f"/tmp/.X{display}-lock") if display else None
        if lock is not None and lock.strip() == str(weston.pid).encode():
            for stale in (f"/tmp/.X{display}-lock", f"/tmp/.X11-unix/X{display}"):
                try:
                    os.remove(stale)
                except OSError:
                    pass
        shutil.rmtree(run, ignore_errors=True)

if os.environ.get("QUORLIN_MEASURE") == "weston":
    for name, sig in [("SIGTERM", signal.SIGTERM)] * 3 + [("SIGKILL", signal.SIGKILL)]:
        print(f"weston {name}: {weston_trial(sig)}", flush=True)
    sys.exit(0)

wm = None
if subprocess.run(["wmctrl", "-m"], capture_output=True).returncode != 0:
    wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait(lambda: subprocess.run(["wmctrl", "-m"], capture_output=True).returncode == 0, 10)
try:
    print(f"{os.path.basename(APP)}: a {SIZE // MiB} MiB document saved every 150 ms, signalled as a save is written")
    for name, sig in [("SIGTERM", signal.SIGTERM), ("SIGTERM", signal.SIGTERM), ("SIGHUP", signal.SIGHUP),
                      ("SIGINT", signal.SIGINT)]:
        print(f"{name}: {session_trial([sig])}", flush=True)
    session_endings()
finally:
    if wm is not None:
        wm.terminate()
        wm.wait()

print("the X server ended while a save is written (an Xvfb of the application's own)")
for name, sig in [("SIGTERM", signal.SIGTERM), ("SIGKILL", signal.SIGKILL), ("SIGTERM", signal.SIGTERM)]:
    print(f"X server {name}: {x_server_trial(sig)}", flush=True)

print("the compositor ended while a save is written (a weston of the application's own, XWayland)")
for name, sig in [("SIGTERM", signal.SIGTERM)] * 3 + [("SIGKILL", signal.SIGKILL)]:
    print(f"weston {name}: {weston_trial(sig)}", flush=True)
PY
