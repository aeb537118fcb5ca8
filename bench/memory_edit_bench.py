#!/usr/bin/env python3
"""Edits of a large ~/.claude/CLAUDE.md with a long history, carried into ~/.codex/AGENTS.md.

The daemon serves a small home whose Claude Code memory is --kib KiB (both agents' memory files
start in step); --history edits are made and carried first (unmeasured: they give the memory its
history), then --edits edits, each one line inserted at a random place as an editor saves. For
each measured edit: the time from the write until the line is in ~/.codex/AGENTS.md, beside the
daemon's quiet period; the bytes the daemon read (rchar of /proc/PID/io) and its CPU from the
write until it is idle again, beside the file's size. Anchors from the same run: `cat` of the
file and the median write+fsync of a file of its size.

Run by hand (never part of the test run):
  bench/memory_edit_bench.py build/default/cmd/torvelin/torvelin [--kib 301] [--history 100]
      [--edits 20] [--quiet 500ms] [--keep DIR]
"""
import argparse
import os
import random
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import home_scale_bench as hs  # noqa: E402


def make_home(root, kib, seed):
    home, _, _ = hs.make_home(root, 0, seed, [])
    rng = random.Random(seed)
    claude = os.path.join(home, ".claude/CLAUDE.md")
    with open(claude, "w") as f:
        f.write("# Global instructions\n\n")
        while f.tell() < kib * 1024:
            f.write("- " + hs.text(rng, 100) + "\n")
    # In step from the start: two different first texts would be a conflict to resolve.
    shutil.copyfile(claude, os.path.join(home, ".codex/AGENTS.md"))
    return home


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("binary")
    ap.add_argument("--kib", type=int, default=301)
    ap.add_argument("--history", type=int, default=100)
    ap.add_argument("--edits", type=int, default=20)
    ap.add_argument("--quiet", default="500ms", help="the daemon's debouncer quiet period")
    ap.add_argument("--keep", help="make the home under this folder and leave it there")
    a = ap.parse_args()
    binary = os.path.abspath(a.binary)
    root = a.keep or tempfile.mkdtemp(prefix="torvelin-memory-edit-")
    os.makedirs(root, exist_ok=True)
    proc = None
    try:
        home = make_home(root, a.kib, 1)
        proc, t0, ready, _ = hs.start(binary, home, a.quiet)
        p = hs.Proc(proc.pid)
        hs.wait_quiet(p, t0, 2.0, 2.0, 300)
        print("home: ready %.2f s, quiet after %.1f s" % (ready, time.monotonic() - t0))
        quiet_s = hs.parse_seconds(a.quiet)
        samples = hs.memory_edits(p, home, a.edits, a.history, quiet_s)
        claude = os.path.join(home, ".claude/CLAUDE.md")
        hs.print_memory_summary(hs.memory_summary(samples, os.path.getsize(claude), quiet_s),
                                hs.memory_anchors(claude))
    finally:
        if proc:
            hs.stop(proc)
        if not a.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
