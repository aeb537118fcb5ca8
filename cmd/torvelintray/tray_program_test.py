#!/usr/bin/env python3
"""The tray program end to end on Qt's offscreen platform (which has no tray host, so the tray
logs that once and runs on): flags and version, the settings switch, the single-instance lock,
the control socket with its edge cases, and the orderly ends by signal and by quit-for-update.

Usage: tray_program_test.py <path to torvelintray>
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

TRAY = os.path.realpath(sys.argv[1])
failures = []


def check(what, cond, detail=""):
    if not cond:
        failures.append(what)
        print(f"FAIL {what} {detail}", flush=True)


def wait_for(cond, seconds=20.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.02)
    return cond()


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


work = tempfile.mkdtemp(prefix="tray-program-")
home = os.path.join(work, "home")
os.makedirs(home)
env = {k: v for k, v in os.environ.items() if not k.startswith("TORVELIN_")}
env.pop("DISPLAY", None)
env.pop("WAYLAND_DISPLAY", None)
runtime = os.path.join(work, "runtime")
os.makedirs(runtime, mode=0o700)
env.update(HOME=home, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=runtime, TZ="UTC")

# A stand-in for `torvelin status --watch --json`: one snapshot, then it waits to be stopped. It
# records its pid so the test can see it go with the tray.
stub = os.path.join(work, "torvelin")
with open(stub, "w") as f:
    f.write('#!/bin/sh\necho $$ > "$(dirname "$0")/status.pid"\n'
            'echo \'{"timestamp":"2026-01-01T00:00:00Z","daemonAvailable":false,"conflictCount":0}\'\n'
            'sleep 300 & wait\n')
os.chmod(stub, 0o700)


class Tray:
    count = 0
    started = []

    def __init__(self, state, *extra):
        Tray.count += 1
        self.state = state
        self.sock = os.path.join(state, "torvelintray.sock")
        self.lock = os.path.join(state, "torvelintray.lock")
        self.log = os.path.join(work, f"tray{Tray.count}.log")
        with open(self.log, "w") as err:
            self.proc = subprocess.Popen([TRAY, "--torvelin", stub, "--state-dir", state, *extra],
                                         env=env, stdout=subprocess.DEVNULL, stderr=err)
        Tray.started.append(self)

    def text(self):
        return read(self.log)

    def wait_serving(self):
        return wait_for(lambda: os.path.exists(self.sock) and "spawned" in self.text())

    def wait_exit(self, seconds=20):
        try:
            return self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return "still running"


def exchange(sock_path, data, shut_write=False, timeout=10):
    """Sends data, optionally closes the sending side, and reads until the server closes."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(sock_path)
    s.sendall(data)
    if shut_write:
        s.shutdown(socket.SHUT_WR)
    out = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        out += chunk
    s.close()
    return out


def answer(sock_path, data, **kw):
    out = exchange(sock_path, data, **kw)
    return json.loads(out) if out else None


def pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def run_once(*args):
    return subprocess.run([TRAY, *args], env=env, capture_output=True, text=True, timeout=60)


try:
    # ---- flags, version, usage ---------------------------------------------------------------
    bad_state = os.path.join(work, "bad-state")
    os.makedirs(bad_state)
    with open(os.path.join(bad_state, "config.json"), "w") as f:
        f.write('{"tray": {"enabled": false}}')
    r = run_once("--state-dir", bad_state, "--interval", "9s", "--version")
    check("--version prints one line", r.returncode == 0 and r.stdout == "torvelintray v0.1.0\n"
          and r.stderr == "", repr(r))
    check("--version touches no lock", not os.path.exists(os.path.join(bad_state, "torvelintray.lock")))
    r = run_once("--nope")
    check("an undefined flag exits 2 with the usage",
          r.returncode == 2 and "flag provided but not defined: -nope" in r.stderr
          and "Usage of torvelintray:" in r.stderr, repr(r))
    r = run_once("-h")
    check("-h prints the usage and exits 0",
          r.returncode == 0 and r.stderr.startswith("Usage of torvelintray:"), repr(r))

    # ---- the settings switch -----------------------------------------------------------------
    r = run_once("--torvelin", stub, "--state-dir", bad_state)
    check("tray.enabled false ends the tray at once", r.returncode == 0 and
          "tray disabled by config (~/.torvelin/state/config.json `tray.enabled = false` or "
          "platform default). Daemon is unaffected." in r.stderr, repr(r))
    check("a disabled tray takes no lock",
          not os.path.exists(os.path.join(bad_state, "torvelintray.lock")))
    check("log lines carry the prefix and the time",
          r.stderr.startswith("torvelintray: 2") and r.stderr[24] == " " and r.stderr[33] == ".",
          r.stderr[:60])

    # ---- one tray per state directory; the control socket ------------------------------------
    state = os.path.join(home, ".torvelin", "state")
    os.makedirs(state)
    with open(os.path.join(state, "config.json"), "w") as f:
        f.write("{broken")
    a = Tray(state)
    check("the tray starts and serves", a.wait_serving(), a.text())
    check("a malformed config.json is logged and the tray runs",
          "config load failed: daemon: parse config " in a.text()
          and "(honoring platform default)" in a.text(), a.text())
    # The tray looks for a host on its GUI thread, after it serves: wait for the line first.
    wait_for(lambda: "no system tray host" in a.text())
    check("no tray host is logged once", a.text().count("no system tray host") == 1, a.text())
    mode = os.stat(a.sock).st_mode & 0o777
    dmode = os.stat(state).st_mode & 0o777
    check("socket 0600 in a 0700 folder", mode == 0o600 and dmode == 0o700, f"{mode:o} {dmode:o}")

    ok = {"ok": True, "version": "v0.1.0", "pid": a.proc.pid}
    invalid = {"ok": False, "error": "invalid request"}
    unknown = {"ok": False, "error": "unknown command"}
    check("status", answer(a.sock, b'{"command":"status"}\n') == ok)
    b = Tray(state)
    check("a second instance exits 0", b.wait_exit() == 0)
    check("... naming the lock's holder",
          f"another torvelintray instance appears to be running (daemon: lock {a.lock} held by "
          f"pid {a.proc.pid}); exiting" in b.text(), b.text())
    check("... and leaves the first one's socket", answer(a.sock, b'{"command":"status"}\n') == ok)

    head = b'{"command":"status"}'
    cases = [
        ("a line of 4096 bytes with its line feed", head + b" " * (4096 - len(head) - 1) + b"\n", ok),
        ("a line of 4097 bytes", head + b" " * (4097 - len(head) - 1) + b"\n", invalid),
        ("a status request with more text after it", head + b' {"x" trailing\n', ok),
        ("STATUS", b'{"command":"STATUS"}\n', unknown),
        ("an empty command", b'{"command":""}\n', unknown),
        ("null", b"null\n", unknown),
        ("a key besides command", b'{"command":"status","x":1}\n', invalid),
        ("malformed JSON", b'{"command":\n', invalid),
    ]
    for what, data, want in cases:
        got = answer(a.sock, data)
        check(what, got == want, repr(got))
    check("a request without a line feed, peer closes",
          answer(a.sock, head, shut_write=True) == invalid)
    started = time.monotonic()
    got = answer(a.sock, head)
    took = time.monotonic() - started
    check("a request without a line feed, deadline", got == invalid and 2.5 < took < 10,
          f"{got!r} after {took:.1f}s")
    two = exchange(a.sock, b'{"command":"status"}\n{"command":"quit-for-update"}\n')
    check("a second request on a connection is never answered",
          two.count(b"\n") == 1 and a.proc.poll() is None, repr(two))

    if os.geteuid() == 0 and shutil.which("setpriv"):
        # The client keeps the right to reach the socket node, so the server's own peer check is
        # what refuses it.
        probe = ("import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.settimeout(10)\n"
                 f"s.connect({a.sock!r})\n"
                 "try:\n"
                 "    s.sendall(b'{\"command\":\"status\"}\\n')\n"
                 "    got = s.recv(4096)\n"
                 "except (BrokenPipeError, ConnectionResetError):\n"
                 "    got = b''\n"
                 "sys.stdout.write(repr(got))\n")
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            "--inh-caps=+dac_override", "--ambient-caps=+dac_override",
                            "/usr/bin/python3", "-c", probe], capture_output=True, text=True,
                           timeout=30)
        if r.returncode == 0:
            check("a client of another uid is closed unanswered", r.stdout == "b''", repr(r))
            check("... and logged", wait_for(lambda: "traycontrol: refused connection from another "
                                             "user peer_uid=65534" in a.text()), a.text())
        else:
            # Without the capability the node itself refuses the other uid.
            check("a client of another uid cannot connect", "PermissionError" in r.stderr, repr(r))
    else:
        print("SKIP the other-uid client: needs root and setpriv", flush=True)

    status_pid = int(read(os.path.join(work, "status.pid")))
    check("the feed's child runs", pid_alive(status_pid))
    check("quit-for-update is answered", answer(a.sock, b'{"command":"quit-for-update"}\n') == ok)
    check("quit-for-update ends the tray with 0", a.wait_exit() == 0, a.text())
    check("... names its cause",
          "tray shutdown: context cancelled: traycontrol quit-for-update" in a.text(), a.text())
    check("... removes the socket and the lock",
          not os.path.exists(a.sock) and not os.path.exists(a.lock))
    check("... and stops the feed's child without a log line",
          wait_for(lambda: not pid_alive(status_pid)) and "status feed ended" not in a.text())

    # ---- what a crashed tray leaves is taken over; signals end the tray in order --------------
    c = Tray(state)
    check("started again", c.wait_serving(), c.text())
    c.proc.kill()
    c.proc.wait()
    check("a killed tray leaves its socket and lock", os.path.exists(c.sock) and os.path.exists(c.lock))
    for sig, name in ((signal.SIGTERM, "terminated"), (signal.SIGINT, "interrupt")):
        d = Tray(state)
        check(f"left-overs taken over ({name})", d.wait_serving()
              and answer(d.sock, b'{"command":"status"}\n')["pid"] == d.proc.pid, d.text())
        d.proc.send_signal(sig)
        check(f"signal {name} ends the tray with 0", d.wait_exit() == 0, d.text())
        check(f"... and the log names it",
              f"tray shutdown: context cancelled: signal {name}" in d.text(), d.text())
        check(f"... socket and lock removed", not os.path.exists(d.sock) and not os.path.exists(d.lock))
finally:
    for t in Tray.started:
        if t.proc.poll() is None:
            t.proc.kill()
            t.proc.wait()
    shutil.rmtree(work, ignore_errors=True)

if failures:
    print(f"{len(failures)} check(s) failed")
    sys.exit(1)
print("all tray program checks passed")
