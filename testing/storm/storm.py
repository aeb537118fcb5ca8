#!/usr/bin/env python3
"""Edit storm on two agents' global memories, against a running `torvelin daemon serve`.

A temporary home holds Claude Code's ~/.claude/CLAUDE.md and Codex's ~/.codex/AGENTS.md, the
fan-out switches on and one rule that routes everything. A user edits both files at a human
pace: each edit adds one unique line at a random place in one file, and about one edit in ten
undoes the newest line that file's user added there (the line is removed from that file only).
Edits are made as an editor saves: the file is read, changed and written in place.

Modes:
  plain      the daemon runs throughout
  kill       the daemon is SIGKILLed every 3-10 s and started again at once
  kill-down  as kill, with the daemon down for 3 s before each start
  pause      sync is paused (`torvelin sync pause`) for a few seconds of edits, then resumed;
             the time from each resume until both files hold every line added while paused
             is measured

After the storm the daemon is left to settle and the files are checked:
  lost        a line that was added and not undone is neither in the file it was written in nor
              in a listed conflict
  duplicated  a line is held more than once by one file
  reverted    a line undone in a file is back in that file (seen at the end, or by a later edit's
              read of the file)
  behind      a line is in one file and not the other at the end (with no conflict listed)

Run by hand (it takes minutes; not part of the test suite):
  testing/storm/storm.py --bin build/default/cmd/torvelin/torvelin --seeds 1,2,3 --mode plain
Exit status 0 when every run found nothing lost, duplicated or reverted (and, for pause, every
catch-up within the limit).
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

START_TEXT = "# Global instructions\n\nBe brief.\n"


class Home:
    """One home and its daemon. start_text is both memories' first text; config adds members to
    the state's config.json; env, args and prefix add to the daemon's environment, its arguments
    and the command it runs under (taskset)."""

    def __init__(self, root, binary, quiet, debug=False, start_text=START_TEXT, config=None,
                 env=None, args=(), prefix=()):
        self.root = root
        self.extra_env = dict(env or {})
        self.extra_args = list(args)
        self.prefix = list(prefix)
        self.binary = os.path.abspath(binary)
        self.quiet = quiet
        self.home = os.path.join(root, "home")
        self.work = os.path.join(self.home, "work")
        self.files = {
            "claude-code": os.path.join(self.home, ".claude", "CLAUDE.md"),
            "codex": os.path.join(self.home, ".codex", "AGENTS.md"),
        }
        for d in (".claude/projects", ".claude/skills", ".codex/sessions", ".codex/memories",
                  "work", ".torvelin/state"):
            os.makedirs(os.path.join(self.home, d), exist_ok=True)
        for p in self.files.values():
            with open(p, "w") as f:
                f.write(start_text)
        with open(os.path.join(self.home, ".codex", "config.toml"), "w") as f:
            f.write('model = "o4"\n')
        cfg = {"sync": {"all": True}}
        if debug:
            cfg["logLevel"] = "debug"
        cfg.update(config or {})
        with open(os.path.join(self.home, ".torvelin", "state", "config.json"), "w") as f:
            json.dump(cfg, f)
        with open(os.path.join(self.home, ".torvelin", "rules.toml"), "w") as f:
            f.write('[[sync.rules]]\nname = "all"\n')
        self.proc = None
        self.starts = 0
        self.log_path = os.path.join(self.home, ".torvelin", "logs", "torvelind.log")

    def env(self):
        env = {"HOME": self.home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
        env.update(self.extra_env)
        return env

    def start(self):
        self.starts += 1
        args = self.prefix + [self.binary, "daemon", "serve", "--dir", self.work,
                              "--project-scan-interval", "0"] + self.extra_args
        if self.quiet:
            args += ["--quiet", self.quiet]
        err = open(os.path.join(self.root, "stderr-%d" % self.starts), "w")
        self.proc = subprocess.Popen(args, env=self.env(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=err)
        err.close()

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        self.proc = None

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.kill()
        self.proc = None

    def log_count(self, msg):
        try:
            with open(self.log_path) as f:
                return f.read().count('"msg":"%s"' % msg)
        except OSError:
            return 0

    def wait_ready(self, timeout=60):
        """Waits for the start-up scan of the newest start to end."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            n = self.log_count("initial reconciliation scan complete") + self.log_count(
                "initial reconciliation scan failed")
            if n >= self.starts:
                return True
            if self.proc is not None and self.proc.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def cli(self, *args):
        r = subprocess.run([self.binary] + list(args), env=self.env(), capture_output=True,
                           text=True, timeout=60)
        return r.returncode, r.stdout + r.stderr

    def conflict_text(self):
        """Everything the listed conflicts show (their records and heads)."""
        out = []
        d = os.path.join(self.home, ".torvelin", "state", "conflicts")
        ids = []
        if os.path.isdir(d):
            for name in sorted(os.listdir(d)):
                if not name.endswith(".json"):
                    continue
                try:
                    with open(os.path.join(d, name)) as f:
                        rec = json.load(f)
                except (OSError, ValueError):
                    continue
                out.append(json.dumps(rec))
                if isinstance(rec, dict) and rec.get("artifactId"):
                    ids.append(rec["artifactId"])
        for a in ids:
            _, text = self.cli("conflicts", "show", a)
            out.append(text)
        return ids, "\n".join(out)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def write_in_place(path, text):
    with open(path, "w") as f:
        f.write(text)


def edit_items(rng, items, own, undo_share, new_item, lo=2):
    """One user edit of a list of items (a file's lines, a set's names): about undo_share of the
    edits remove the newest of own (the items this user added, newest last) still present, the
    others insert new_item at a random place at or after lo. Changes items and own in place;
    returns (item, "add" or "undo")."""
    present = set(items)
    mine = [x for x in own if x in present]
    if mine and rng.random() < undo_share:
        item = mine[-1]
        own.remove(item)
        items[:] = [x for x in items if x != item]
        return item, "undo"
    items.insert(rng.randint(min(lo, len(items)), len(items)), new_item)
    own.append(new_item)
    return new_item, "add"


def journal_line(journal, text, **fields):
    """Appends one edit to the journal; digest: as the daemon's debug log names texts (the first
    12 hex digits of SHA-256)."""
    fields["t"] = time.time()
    fields["digest"] = hashlib.sha256(text.encode()).hexdigest()[:12]
    fields["text"] = text
    journal.write(json.dumps(fields) + "\n")
    journal.flush()


class Storm:
    def __init__(self, home, seed, rate, undo_share):
        self.home = home
        self.rng = random.Random(seed)
        self.seed = seed
        self.rate = rate
        self.undo_share = undo_share
        self.added = {}  # line -> agent whose file it was written in
        self.undone = {}  # line -> agent whose file it was removed from
        self.stack = {a: [] for a in home.files}  # lines each file's user added, newest last
        self.reverted = set()
        self.n = 0
        self.edits = 0
        self.undos = 0
        # Every edit, for reading beside the daemon's log: time, file, what was done.
        self.journal = open(os.path.join(home.root, "edits.jsonl"), "w")

    def edit(self):
        agent = self.rng.choice(sorted(self.home.files))
        path = self.home.files[agent]
        text = read(path)
        lines = text.splitlines()
        present = set(lines)
        for line, where in self.undone.items():
            if where == agent and line in present:
                self.reverted.add(line)
        line, op = edit_items(self.rng, lines, self.stack[agent], self.undo_share,
                              "storm s%d n%04d %s" % (self.seed, self.n + 1, agent))
        if op == "undo":
            self.undone[line] = agent
            self.undos += 1
        else:
            self.n += 1
            self.added[line] = agent
        text = "\n".join(lines) + "\n"
        write_in_place(path, text)
        self.edits += 1
        journal_line(self.journal, text, agent=agent, line=line, op=op)

    def run_for(self, seconds, stop=None):
        end = time.time() + seconds
        while time.time() < end and (stop is None or not stop.is_set()):
            self.edit()
            time.sleep(self.rng.expovariate(self.rate))

    def expected(self):
        """Lines that should be in both files."""
        return [l for l in self.added if l not in self.undone]

    def in_step(self):
        want = set(self.expected())
        for agent, path in self.home.files.items():
            lines = read(path).splitlines()
            if not want.issubset(lines):
                return False
            if any(l in self.undone for l in lines):
                return False
        return True

    def check(self):
        ids, conflict_text = self.home.conflict_text()
        texts = {a: read(p).splitlines() for a, p in self.home.files.items()}
        lost, behind, dup, reverted, undo_behind = [], [], [], set(self.reverted), []
        for line, agent in self.added.items():
            if line in self.undone:
                if line in texts[self.undone[line]]:
                    reverted.add(line)
                other = [a for a in texts if a != self.undone[line]][0]
                if line in texts[other] and line not in conflict_text:
                    undo_behind.append(line)
                continue
            if line not in texts[agent] and line not in conflict_text:
                lost.append(line)
            for a in texts:
                if a != agent and line not in texts[a] and not ids:
                    behind.append((a, line))
        for a, lines in texts.items():
            seen = set()
            for l in lines:
                if l.startswith("storm ") and l in seen:
                    dup.append((a, l))
                seen.add(l)
        return {
            "lines": len(self.added),
            "edits": self.edits,
            "undos": self.undos,
            "lost": len(lost),
            "duplicated": len(dup),
            "reverted": len(reverted),
            "behind": len(behind),
            "undo_not_carried": len(undo_behind),
            "conflicts": len(ids),
            "detail": {"lost": lost[:20], "duplicated": dup[:20], "reverted": sorted(reverted)[:20],
                       "behind": behind[:20], "undo_not_carried": undo_behind[:20]},
        }


def settle(storm, timeout, lines=None):
    """Waits until both files are in step with the edits (or the timeout); returns seconds.
    With lines: until both files hold each of them that was not undone."""
    t0 = time.time()
    while time.time() - t0 < timeout:
        if lines is None and storm.in_step():
            return time.time() - t0
        if lines is not None:
            want = [l for l in lines if l not in storm.undone]
            texts = [set(read(p).splitlines()) for p in storm.home.files.values()]
            if all(l in t for t in texts for l in want):
                return time.time() - t0
        time.sleep(0.05)
    return None


def killer(home, stop, rng, down, stats):
    while not stop.is_set():
        if stop.wait(rng.uniform(3, 10)):
            return
        home.kill()
        stats["kills"] += 1
        stats.setdefault("at", []).append(time.time())
        if down and stop.wait(3):
            home.start()
            return
        home.start()


def run_one(args, seed):
    root = tempfile.mkdtemp(prefix="storm-%s-%d-" % (args.mode, seed))
    home = Home(root, args.bin, args.quiet, args.debug)
    result = {"seed": seed, "mode": args.mode, "root": root}
    try:
        home.start()
        if not home.wait_ready():
            result["error"] = "daemon did not start"
            return result
        storm = Storm(home, seed, args.rate, args.undos)
        stats = {"kills": 0}
        if args.mode in ("kill", "kill-down"):
            stop = threading.Event()
            t = threading.Thread(target=killer,
                                 args=(home, stop, random.Random(seed * 7919), args.mode ==
                                       "kill-down", stats))
            t.start()
            storm.run_for(args.seconds)
            stop.set()
            t.join()
            if home.proc is None:
                home.start()
        elif args.mode == "pause":
            catchups = []
            end = time.time() + args.seconds
            while time.time() < end:
                storm.run_for(min(3, max(0, end - time.time())))
                home.cli("sync", "pause")
                before = set(storm.added)
                storm.run_for(4)
                held = [l for l in storm.added if l not in before]
                home.cli("sync", "resume")
                t0 = time.time()
                took = settle(storm, args.catchup_limit * 4, held)
                catchups.append(None if took is None else round(time.time() - t0, 2))
            result["catchups"] = catchups
        else:
            storm.run_for(args.seconds)
        result["kills"] = stats["kills"]
        result["settled_after"] = settle(storm, args.settle)
        result.update(storm.check())
        result["starts"] = home.starts
        result["merged_before_scan"] = merged_before_scan(home.log_path)
    finally:
        home.stop()
        if not args.keep and not result.get("error") and result.get("lost") == 0 and \
                result.get("duplicated") == 0 and result.get("reverted") == 0:
            shutil.rmtree(root, ignore_errors=True)
    return result


def merged_before_scan(log_path):
    """Starts that logged a merge before their start-up scan began."""
    n = 0
    state = None
    for line in read(log_path).splitlines():
        if '"msg":"daemon starting"' in line:
            state = "start"
        if '"msg":"initial reconciliation scan starting"' in line:
            state = None
        elif '"msg":"merged edits made in two places"' in line and state == "start":
            n += 1
            state = "counted"
    return n


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--bin", default="build/default/cmd/torvelin/torvelin")
    p.add_argument("--seeds", default="1,2,3")
    p.add_argument("--mode", choices=["plain", "kill", "kill-down", "pause"], default="plain")
    p.add_argument("--seconds", type=float, default=180)
    p.add_argument("--rate", type=float, default=2.0, help="edits a second")
    p.add_argument("--undos", type=float, default=0.1, help="share of edits that are undos")
    p.add_argument("--quiet", default="", help="the daemon's quiet period (its default if empty)")
    p.add_argument("--settle", type=float, default=60, help="seconds to wait for files in step")
    p.add_argument("--catchup-limit", type=float, default=1.5,
                   help="pause mode: the longest catch-up after a resume that passes (s)")
    p.add_argument("--debug", action="store_true", help="the daemon logs at debug level")
    p.add_argument("--keep", action="store_true", help="keep every run's home")
    args = p.parse_args()
    ok = True
    for seed in [int(s) for s in args.seeds.split(",") if s]:
        r = run_one(args, seed)
        print(json.dumps(r), flush=True)
        if r.get("error") or r.get("lost") or r.get("duplicated") or r.get("reverted"):
            ok = False
        if args.mode == "pause" and any(c is None or c > args.catchup_limit
                                        for c in r.get("catchups", [])):
            ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
