#!/usr/bin/env python3
"""Idle cost of the tray program: its CPU share of one core and its resident memory over a
quiet minute, with the status feed delivering a snapshot every interval as it does in use.

The anchor is measured in the same run, side by side on the same display: a bare Qt6 tray icon
(bench/bare_qt_tray.cpp, built as build/default/bench/bare_qt_tray) with nothing behind it.
Runs on Xvfb with trayer as the tray host when both are installed, else on Qt's offscreen
platform (which has no tray host).

Run by hand (never part of the test run):
  bench/tray_idle_bench.py build/default/cmd/torvelin/torvelintray build/default/bench/bare_qt_tray
      [--seconds 60]
"""
import argparse
import os
import shutil
import sys
import subprocess
import tempfile
import time

from proc_stats import cpu_ticks, rss_kb

SNAPSHOT = ('{"timestamp":"2026-01-01T00:00:00Z","daemonAvailable":true,'
            '"daemonInfo":{"pid":1,"watchedDir":"/w","pendingProjects":[{"id":"p","artifactCount":3}]},'
            '"conflicts":[{"artifactId":"a","kind":"memory","heads":[]}],"conflictCount":1}')


def start_display(root, env):
    if not (shutil.which("Xvfb") and shutil.which("trayer")):
        env["QT_QPA_PLATFORM"] = "offscreen"
        return [], "offscreen (no tray host)"
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "640x480x24",
                             "-nolisten", "tcp"], pass_fds=(w,), stderr=subprocess.DEVNULL)
    os.close(w)
    # Xvfb may write the number and its newline apart; closing the pipe before the newline
    # arrives kills it ("Cannot write display number").
    got = b""
    while not got.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            break
        got += chunk
    os.close(r)
    display = got.decode().strip()
    env["DISPLAY"] = ":" + display
    trayer = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype",
                               "pixel", "--width", "96", "--heighttype", "pixel", "--height", "32",
                               "--SetDockType", "true", "--expand", "false"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    return [trayer, xvfb], "Xvfb with trayer"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tray")
    ap.add_argument("bare")
    ap.add_argument("--seconds", type=float, default=60)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as root:
        env = {k: v for k, v in os.environ.items() if not k.startswith("TORVELIN_")}
        env.pop("WAYLAND_DISPLAY", None)
        env["HOME"] = os.path.join(root, "home")
        env["XDG_RUNTIME_DIR"] = os.path.join(root, "runtime")
        os.makedirs(env["HOME"])
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        stub = os.path.join(root, "torvelin")
        with open(stub, "w") as f:
            f.write("#!/bin/sh\nwhile :; do echo '%s'; sleep 5; done\n" % SNAPSHOT)
        os.chmod(stub, 0o700)
        helpers, where = start_display(root, env)
        procs = {}
        try:
            # Started inside the try: a program that cannot start must not leave the display
            # helpers running (they hold our output open).
            procs["torvelintray"] = subprocess.Popen([os.path.abspath(a.tray), "--torvelin", stub],
                                                     env=env, stderr=subprocess.DEVNULL)
            procs["bare Qt6 tray"] = subprocess.Popen([os.path.abspath(a.bare)], env=env,
                                                      stderr=subprocess.DEVNULL)
            time.sleep(3)  # start-up work settles
            hz = os.sysconf("SC_CLK_TCK")
            t0 = time.monotonic()
            c0 = {n: cpu_ticks(p.pid) for n, p in procs.items()}
            peak = {n: 0 for n in procs}
            while time.monotonic() - t0 < a.seconds:
                for n, p in procs.items():
                    peak[n] = max(peak[n], rss_kb(p.pid))
                time.sleep(1)
            t1 = time.monotonic()
            c1 = {n: cpu_ticks(p.pid) for n, p in procs.items()}
            # A program that died at start idles at zero: that is a failed run, not a met target.
            dead = {n: p.poll() for n, p in procs.items() if p.poll() is not None or peak[n] == 0}
        finally:
            for p in list(procs.values()) + helpers:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        if dead:
            for n, code in dead.items():
                print("tray_idle_bench: %s is not running (exit status %s) on %s" % (n, code, where),
                      file=sys.stderr)
            sys.exit(1)
        print("idle over %.0f s on %s, a snapshot every 5 s:" % (t1 - t0, where))
        for n in procs:
            share = (c1[n] - c0[n]) / hz / (t1 - t0) * 100
            print("  %-14s CPU %.3f %% of one core (%d ticks), peak RSS %.1f MB" %
                  (n, share, c1[n] - c0[n], peak[n] / 1024))
        share = (c1["torvelintray"] - c0["torvelintray"]) / hz / (t1 - t0) * 100
        mb = peak["torvelintray"] / 1024
        print("  target < 0.5 %% of a core and < 40 MB: %s" %
              ("met" if share < 0.5 and mb < 40 else "missed"))
        print("  RSS over the bare tray: %.1f MB" % ((peak["torvelintray"] - peak["bare Qt6 tray"]) / 1024))


if __name__ == "__main__":
    main()
