#!/usr/bin/env python3
"""Many skills copied into ~/.claude/skills at once, on a small home with both agents.

The daemon serves a small home (one transcript, one rollout, 50-100 skills, both agents' memory
files) until it is quiet; then --skills new skill folders are copied in with `cp -r` and `sync`
(the anchor, same run) and the bench waits until every one of them is in ~/.agents/skills with
its text. It reports the last arrival after the copy beside the daemon's quiet period (goal: the
last within the quiet period + 0.5 s), the daemon's CPU seconds over the storm and, with --strace,
the system calls of the storm per skill (strace -c -f attached only for the storm: its own cost
lengthens the storm, so the times of such a run are not the figures). --perf FILE records a call
graph of the storm with perf.

Run by hand (never part of the test run):
  bench/skill_storm_bench.py build/default/cmd/torvelin/torvelin [--skills 500] [--strace]
      [--perf perf.data] [--keep DIR]
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import home_scale_bench as hs  # noqa: E402


def strace_table(path, n):
    """The calls of strace -c's table that the storm made most, per skill."""
    rows = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            # % time, seconds, usecs/call, calls, [errors], syscall
            if len(parts) >= 5 and parts[0][0].isdigit() and not line.startswith("100"):
                try:
                    calls = int(parts[3])
                except ValueError:
                    continue
                rows.append((parts[-1], calls))
    rows.sort(key=lambda r: -r[1])
    return rows, n


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("binary")
    ap.add_argument("--skills", type=int, default=500)
    ap.add_argument("--quiet", default="500ms", help="the daemon's debouncer quiet period")
    ap.add_argument("--strace", action="store_true", help="count the storm's system calls")
    ap.add_argument("--perf", help="record the storm's call graph into this file")
    ap.add_argument("--keep", help="make the home under this folder and leave it there")
    a = ap.parse_args()
    binary = os.path.abspath(a.binary)
    root = a.keep or tempfile.mkdtemp(prefix="torvelin-skill-storm-")
    os.makedirs(root, exist_ok=True)
    proc = None
    try:
        home, _, _ = hs.make_home(root, 0, 1, [])
        proc, t0, ready, _ = hs.start(binary, home, a.quiet)
        p = hs.Proc(proc.pid)
        hs.wait_quiet(p, t0, 2.0, 2.0, 300)
        print("home: ready %.2f s, quiet after %.1f s" % (ready, time.monotonic() - t0))
        tracer = None
        trace_out = os.path.join(root, "strace.txt")
        if a.strace:
            tracer = subprocess.Popen(["strace", "-c", "-f", "-o", trace_out, "-p", str(proc.pid)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1.0)
        elif a.perf:
            tracer = subprocess.Popen(["perf", "record", "-g", "-o", os.path.abspath(a.perf),
                                       "-p", str(proc.pid)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1.0)
        cpu0 = p.cpu()
        st = hs.skill_storm(home, a.skills, hs.parse_seconds(a.quiet))
        cpu = p.cpu() - cpu0
        if tracer:
            tracer.send_signal(signal.SIGINT)
            tracer.wait(timeout=60)
        when = lambda k: "%.2f s" % st[k] if st[k] is not None else "never"
        print("skill storm: %d of %d skills arrived, the first after %s, half after %s, the last "
              "after %s (goal <= %.1f s); cp -r + sync %.2f s; daemon CPU %.2f s (%.1f ms a skill)" %
              (st["arrived"], st["skills"], when("first_s"), when("median_s"), when("last_s"),
               st["goal_s"], st["copy_s"], cpu, cpu * 1000 / a.skills))
        if a.strace:
            rows, n = strace_table(trace_out, a.skills)
            print("system calls a skill (strace -c -f over the storm): " +
                  ", ".join("%s %.1f" % (name, calls / n) for name, calls in rows[:16]))
    finally:
        if proc:
            hs.stop(proc)
        if not a.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
