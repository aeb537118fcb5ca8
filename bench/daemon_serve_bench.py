#!/usr/bin/env python3
"""Benchmarks of `torvelin daemon serve` in a temporary HOME with Claude Code and Codex trees.

  latency: 200 edits of ~/.claude/CLAUDE.md, each timed from the write until the edit is in
           ~/.codex/AGENTS.md; prints p50 and p99 next to the quiet period (the debouncer waits
           that long after the last write before the file counts as settled).
  idle:    the daemon's CPU share of one core and its resident memory over 60 s with nothing to do.
  diverged: the same over 60 s while a Claude Code session of --diverged-mib MiB that diverged
           from its canonical conversation sits in the hot set of the recent-session scan (it was
           imported, then its first turn was rewritten); its anchor is one sha256sum of the file,
           the cost of reading it once.

Run by hand (never part of the test run):
  bench/daemon_serve_bench.py build/default/cmd/torvelin/torvelin [--edits 200] [--quiet 500ms]
      [--idle-seconds 60] [--skip-idle] [--diverged-mib 9] [--skip-latency]
"""
import argparse
import hashlib
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

from proc_stats import cpu_ticks, rss_kb


def parse_ms(text):
    if text.endswith("ms"):
        return float(text[:-2])
    if text.endswith("s"):
        return float(text[:-1]) * 1000
    raise ValueError(text)


def wait_for(cond, deadline):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.001)
    return cond()


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


def make_home(root):
    home = os.path.join(root, "home")
    for d in (".claude/projects", ".codex/sessions", ".codex/memories", "work", ".torvelin/state"):
        os.makedirs(os.path.join(home, d), mode=0o700, exist_ok=True)
    with open(os.path.join(home, ".claude/CLAUDE.md"), "w") as f:
        f.write("# Global instructions\n")
    # Both memories start in step (two different first texts would be a conflict to resolve).
    with open(os.path.join(home, ".codex/AGENTS.md"), "w") as f:
        f.write("# Global instructions\n")
    # Codex counts as installed only with its config file (or its program on PATH); without it
    # the daemon never writes into ~/.codex.
    with open(os.path.join(home, ".codex/config.toml"), "w") as f:
        f.write('model = "gpt-5-codex"\n')
    with open(os.path.join(home, ".torvelin/state/config.json"), "w") as f:
        json.dump({"sync": {"all": True}}, f)
    with open(os.path.join(home, ".torvelin/rules.toml"), "w") as f:
        f.write('[[sync.rules]]\nname = "all"\n')
    return home


def start(binary, home, quiet):
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
    log = os.path.join(home, ".torvelin/logs/torvelind.log")
    proc = subprocess.Popen(
        [binary, "daemon", "serve", "--dir", os.path.join(home, "work"), "--no-initial-backup",
         "--quiet", quiet, "--project-scan-interval", "0"],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if not wait_for(lambda: '"msg":"daemon ready"' in read(log), 30):
        proc.kill()
        sys.exit("daemon did not get ready: " + proc.stderr.read().decode())
    return proc


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=30)


def percentile(values, p):
    s = sorted(values)
    k = max(0, min(len(s) - 1, int(round(p / 100.0 * len(s) + 0.5)) - 1))
    return s[k]


def latency(binary, edits, quiet):
    with tempfile.TemporaryDirectory() as root:
        home = make_home(root)
        proc = start(binary, home, quiet)
        claude = os.path.join(home, ".claude/CLAUDE.md")
        codex = os.path.join(home, ".codex/AGENTS.md")
        samples = []
        try:
            for i in range(edits):
                marker = "edit-%d-%d" % (os.getpid(), i)
                t0 = time.monotonic()
                with open(claude, "w") as f:
                    f.write("# Global instructions\n\n%s\n" % marker)
                if not wait_for(lambda: marker in read(codex), 30):
                    sys.exit("edit %d never reached Codex" % i)
                samples.append((time.monotonic() - t0) * 1000)
        finally:
            stop(proc)
        # Anchor from the same run: the bare cost of writing such a file durably.
        bare = []
        anchor = os.path.join(root, "anchor.md")
        for i in range(edits):
            t0 = time.monotonic()
            fd = os.open(anchor, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.write(fd, ("# Global instructions\n\nedit-%d\n" % i).encode())
            os.fsync(fd)
            os.close(fd)
            bare.append((time.monotonic() - t0) * 1000)
        q = parse_ms(quiet)
        p50, p99 = percentile(samples, 50), percentile(samples, 99)
        print("latency: %d edits, quiet period %s" % (edits, quiet))
        print("  anchor: bare write+fsync of the same text p50 %.2f ms, p99 %.2f ms" %
              (percentile(bare, 50), percentile(bare, 99)))
        print("  write -> written in Codex: p50 %.1f ms, p99 %.1f ms, mean %.1f ms" %
              (p50, p99, statistics.mean(samples)))
        print("  settled -> written (minus the quiet period): p50 %.1f ms, p99 %.1f ms" %
              (p50 - q, p99 - q))
        print("  target p50 <= quiet + 50 ms = %.0f ms: %s" % (q + 50, "met" if p50 <= q + 50 else "missed"))


def measure(proc, seconds):
    """CPU share of one core (percent) and the last and peak RSS (MB) of proc over seconds."""
    hz = os.sysconf("SC_CLK_TCK")
    c0, t0 = cpu_ticks(proc.pid), time.monotonic()
    peak = 0
    while time.monotonic() - t0 < seconds:
        peak = max(peak, rss_kb(proc.pid))
        time.sleep(1)
    c1, t1 = cpu_ticks(proc.pid), time.monotonic()
    last = rss_kb(proc.pid)
    return (c1 - c0) / hz / (t1 - t0) * 100, t1 - t0, last / 1024, peak / 1024


def idle(binary, seconds, quiet):
    with tempfile.TemporaryDirectory() as root:
        home = make_home(root)
        proc = start(binary, home, quiet)
        try:
            time.sleep(2)  # start-up work settles
            share, took, last, peak = measure(proc, seconds)
        finally:
            stop(proc)
        print("idle: %.0f s, CPU %.3f %% of one core, RSS %.1f MB (peak %.1f MB)" %
              (took, share, last, peak))
        print("  target < 0.5 %% and < 30 MB: %s" %
              ("met" if share < 0.5 and peak < 30 else "missed"))


def claude_session(sid, cwd, first_text, mib):
    """Rows of a Claude Code session alternating user and assistant turns, about mib MiB."""
    filler = "lorem ipsum dolor sit amet " * 300  # ~8 KiB a turn
    rows, parent, i = [], None, 0
    size = 0
    while size < mib * 1024 * 1024 or i % 2 == 1:
        uid = "u%d" % i
        ts = "2026-01-02T%02d:%02d:%02dZ" % (i // 3600 % 24, i // 60 % 60, i % 60)
        text = first_text if i == 0 else "turn %d %s" % (i, filler)
        if i % 2 == 0:
            row = {"parentUuid": parent, "cwd": cwd, "sessionId": sid, "type": "user",
                   "message": {"role": "user", "content": text}, "uuid": uid, "timestamp": ts}
        else:
            row = {"parentUuid": parent, "cwd": cwd, "sessionId": sid, "type": "assistant",
                   "message": {"role": "assistant", "model": "m",
                               "content": [{"type": "text", "text": text}]},
                   "uuid": uid, "timestamp": ts}
        line = json.dumps(row) + "\n"
        rows.append(line)
        size += len(line)
        parent, i = uid, i + 1
    return "".join(rows)


def diverged(binary, seconds, quiet, mib):
    with tempfile.TemporaryDirectory() as root:
        home = make_home(root)
        proc = start(binary, home, quiet)
        log = os.path.join(home, ".torvelin/logs/torvelind.log")
        sid = str(uuid.uuid4())
        folder = os.path.join(home, ".claude/projects/-tmp-bench")
        os.makedirs(folder)
        path = os.path.join(folder, sid + ".jsonl")
        try:
            with open(path, "w") as f:
                f.write(claude_session(sid, "/tmp/bench", "first question", mib))
            records = os.path.join(home, ".torvelin/store/tcf/conversations")
            if not wait_for(lambda: os.path.isdir(records) and os.listdir(records), 120):
                sys.exit("the session was never imported")
            time.sleep(2)  # its fan-out settles
            # The session's first turn rewritten: native and canonical each hold a turn the other
            # lacks, so importing it fails for as long as the file stays as it is.
            with open(path, "w") as f:
                f.write(claude_session(sid, "/tmp/bench", "another first question", mib))
            if not wait_for(lambda: "recent session scan did not commit" in read(log), 120):
                sys.exit("the diverged session was never tried")
            time.sleep(2)
            tries_before = read(log).count("claude-code recent session scan candidate")
            share, took, last, peak = measure(proc, seconds)
            tries = read(log).count("claude-code recent session scan candidate") - tries_before
            t0 = time.monotonic()
            subprocess.run(["sha256sum", path], stdout=subprocess.DEVNULL, check=True)
            anchor_ms = (time.monotonic() - t0) * 1000
        finally:
            stop(proc)
        print("diverged session of %.1f MiB: %.0f s, CPU %.3f %% of one core, RSS %.1f MB "
              "(peak %.1f MB), %d re-import tries" %
              (os.path.getsize(path) / 1048576, took, share, last, peak, tries))
        print("  anchor: sha256sum of the session %.1f ms" % anchor_ms)
        print("  target < 0.5 %%: %s" % ("met" if share < 0.5 else "missed"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--edits", type=int, default=200)
    ap.add_argument("--quiet", default="500ms")
    ap.add_argument("--idle-seconds", type=float, default=60)
    ap.add_argument("--skip-idle", action="store_true")
    ap.add_argument("--skip-latency", action="store_true")
    ap.add_argument("--diverged-mib", type=float, default=0,
                    help="also measure idle CPU with a diverged session of this size")
    a = ap.parse_args()
    binary = os.path.abspath(a.binary)
    if not a.skip_latency:
        latency(binary, a.edits, a.quiet)
    if not a.skip_idle:
        idle(binary, a.idle_seconds, a.quiet)
    if a.diverged_mib > 0:
        diverged(binary, a.idle_seconds, a.quiet, a.diverged_mib)


if __name__ == "__main__":
    main()
