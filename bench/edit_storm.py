#!/usr/bin/env python3
"""Edit storm: two agents' memory files edited at random while `torvelin daemon serve` keeps
them in step; checks that no line the "user" wrote is lost.

A script plays both agents: every 1/--rate seconds it picks ~/.claude/CLAUDE.md or
~/.codex/AGENTS.md at random and adds one unique line at a random place (read, change, write
back, as an editor saves). Edits of the two files often land within one quiet period of each
other. With --kill-every the daemon is also killed (SIGKILL) and restarted every few seconds.
With --undos F a fraction F of the edits is undone in the other file the moment the daemon has
carried it there (polled every 10 ms: within the quiet period of the daemon's write); an undone
line must end in neither file (an undo made while `status --json` lists a conflict is counted
apart: the two texts are held apart then, and removals are not carried).
At the end the script waits for the daemon to go quiet and counts every written line that is in
neither file nor in a conflict listed by `torvelin status --json` (whose record keeps both texts in full).

Run by hand (never part of the test run):
  bench/edit_storm.py build/default/cmd/torvelin/torvelin [--seconds 180] [--rate 5]
      [--quiet 500ms] [--kill-every 0] [--sides claude,codex] [--undos 0] [--debug] [--keep]
Exit status 1 when a line was lost. The temporary home of a run that lost a line or an undo (or
stopped on an error) is kept, with the daemon's log in it, and its path printed; with --debug the
daemon logs at debug level, so a lost line can be traced through the log.
"""
import argparse
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from daemon_serve_bench import make_home, read, start, stop, wait_for


def status_conflicts(binary, home):
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
    out = subprocess.run([binary, "status", "--json"], env=env, capture_output=True, text=True)
    try:
        return json.loads(out.stdout.splitlines()[0]).get("conflicts") or []
    except (ValueError, IndexError):
        return []


def add_line(path, line, rng):
    # As an editor that reloads a file changed on disk before it saves: the text is read again
    # right before the write and the edit made afresh when it changed (the window left between
    # that read and the write is microseconds).
    while True:
        text = read(path)
        lines = text.splitlines(keepends=True)
        at = rng.randint(1, len(lines)) if lines else 0  # below the first (header) line
        lines.insert(at, line + "\n")
        if read(path) != text:
            continue
        with open(path, "w") as f:
            f.write("".join(lines))
        return


def remove_line(path, line):
    # As add_line: read again right before the write; false when the line is not there.
    while True:
        text = read(path)
        if line + "\n" not in text:
            return False
        changed = text.replace(line + "\n", "", 1)
        if read(path) != text:
            continue
        with open(path, "w") as f:
            f.write(changed)
        return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--seconds", type=float, default=180)
    ap.add_argument("--rate", type=float, default=5, help="edits per second over both files")
    ap.add_argument("--quiet", default="500ms")
    ap.add_argument("--kill-every", type=float, default=0,
                    help="SIGKILL and restart the daemon every 3..this many seconds")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--undos", type=float, default=0,
                    help="the fraction of edits undone in the other file once carried there")
    ap.add_argument("--sides", default="claude,codex",
                    help="the files edited: claude, codex or both (the one-file case: one)")
    ap.add_argument("--debug", action="store_true", help="the daemon logs at debug level")
    ap.add_argument("--keep", action="store_true", help="keep the home of a run that lost nothing")
    a = ap.parse_args()
    binary = os.path.abspath(a.binary)
    seed = a.seed if a.seed is not None else int(time.time())
    rng = random.Random(seed)
    sides = a.sides.split(",")
    root = tempfile.mkdtemp(prefix="edit-storm-")
    failed = True
    try:
        failed = run(a, binary, seed, rng, sides, root)
    finally:
        if failed or a.keep:
            print("  kept the home of this run: %s (daemon log: %s; edits: %s)" %
                  (os.path.join(root, "home"),
                   os.path.join(root, "home/.torvelin/logs/torvelind.log"),
                   os.path.join(root, "edits.log")))
        else:
            shutil.rmtree(root, ignore_errors=True)
    sys.exit(1 if failed else 0)


def run(a, binary, seed, rng, sides, root):
    """One storm in a home under root; true when a line or an undo was lost."""
    home = make_home(root)
    if a.debug:
        with open(os.path.join(home, ".torvelin/state/config.json"), "w") as f:
            json.dump({"sync": {"all": True}, "logLevel": "debug"}, f)
    files = {"claude": os.path.join(home, ".claude/CLAUDE.md"),
             "codex": os.path.join(home, ".codex/AGENTS.md")}
    proc = start(binary, home, a.quiet)
    log = os.path.join(home, ".torvelin/logs/torvelind.log")
    wait_for(lambda: "start-up reconciliation" in read(log), 30)
    written = []  # (side, line)
    undone = set()  # lines removed again in the other file once carried there
    undone_apart = set()  # of those, the ones undone while status listed a conflict
    kills = 0
    next_kill = time.monotonic() + rng.uniform(3, a.kill_every) if a.kill_every else None
    t_end = time.monotonic() + a.seconds
    n = 0
    conflicts = []
    # Every edit with its wall-clock time, to be lined up with the daemon's log.
    edits = open(os.path.join(root, "edits.log"), "w")

    def note(what, side, line):
        edits.write("%s %s %s %s\n" % (time.strftime("%H:%M:%S", time.gmtime()) +
                                        ".%03d" % (time.time() % 1 * 1000), what, side, line))
        edits.flush()

    try:
        while time.monotonic() < t_end:
            side = rng.choice(sides)
            line = "storm-%s-%d-%d" % (side, seed, n)
            n += 1
            add_line(files[side], line, rng)
            note("added", side, line)
            written.append((side, line))
            if a.undos and rng.random() < a.undos:
                other = files["codex" if side == "claude" else "claude"]
                t_wait = time.monotonic() + 10
                while time.monotonic() < t_wait and line not in read(other):
                    time.sleep(0.01)
                if remove_line(other, line):
                    note("undone", "codex" if side == "claude" else "claude", line)
                    undone.add(line)
                    # Whether the two files were held apart by a listed conflict as the undo was
                    # made (removals are not carried then).
                    if status_conflicts(binary, home):
                        undone_apart.add(line)
            if next_kill and time.monotonic() >= next_kill:
                proc.kill()
                proc.wait()
                kills += 1
                proc = start(binary, home, a.quiet)
                next_kill = time.monotonic() + rng.uniform(3, a.kill_every)
            time.sleep(rng.expovariate(a.rate))

        # Quiet: both files unchanged for five quiet periods.
        def settled():
            before = (read(files["claude"]), read(files["codex"]))
            time.sleep(5 * float(a.quiet.rstrip("ms")) / (1000 if a.quiet.endswith("ms") else 1))
            return before == (read(files["claude"]), read(files["codex"]))
        wait_for(settled, 120)
        conflicts = status_conflicts(binary, home)
    finally:
        edits.close()
        stop(proc)
        # A conflict listed by status keeps both heads in full in its record.
        records = os.path.join(home, ".torvelin/state/conflicts")
        held = json.dumps(conflicts)
        if os.path.isdir(records):
            for name in os.listdir(records):
                held += read(os.path.join(records, name)).replace("\\n", "\n")
    texts = {s: read(p) for s, p in files.items()}
    # Whole lines only: "storm-claude-7-1" is no line of a file that holds "storm-claude-7-12".
    kept_lines = {s: set(re.findall(r"storm-[a-z]+-\d+-\d+", t)) for s, t in texts.items()}
    previews = set(re.findall(r"storm-[a-z]+-\d+-\d+", held))
    lost = [l for s, l in written if l not in undone and
            l not in kept_lines["claude"] and l not in kept_lines["codex"] and l not in previews]
    # An undo not carried leaves the line in a file, unless a conflict lists the pair.
    kept = [l for l in undone if (l in kept_lines["claude"] or l in kept_lines["codex"]) and
            l not in previews]
    only_own = [l for s, l in written
                if l in kept_lines[s] and
                l not in kept_lines["codex" if s == "claude" else "claude"]]
    in_step = texts["claude"].replace("# Global instructions\n", "") == \
        texts["codex"].replace("# Global instructions\n", "")
    print("edit storm: %.0f s, %d edits (%.1f/s) in %s, seed %d, %d kills" %
          (a.seconds, len(written), len(written) / a.seconds, " and ".join(sides), seed,
           kills))
    print("  lost: %d of %d lines; only in the file written: %d; conflicts listed: %d; "
          "files in step: %s" % (len(lost), len(written), len(only_own), len(conflicts),
                                 in_step))
    if a.undos:
        print("  undone in the other file: %d; undos not carried: %d (%d made while a conflict "
              "was listed)" % (len(undone), len(kept), len([l for l in kept if l in undone_apart])))
    for l in lost[:20]:
        print("  lost:", l)
    for l in kept[:20]:
        print("  undo not carried:", l, "(a conflict listed)" if l in undone_apart else "")
    return bool(lost or kept)


if __name__ == "__main__":
    main()
