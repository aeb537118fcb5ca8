#!/usr/bin/python3
"""The timeline of one item of a kept twodev.py run: the edits of its unit's files on both devices
(from each edits.jsonl), the daemons' log lines on those files or naming a hash of a text the
storm wrote, and the kills, in time order, within a window around the item's edits.

Each hash a log line names (the first 12 hex digits of SHA-256, as the debug log and the journal
name texts) is marked + when a text the storm wrote with that hash holds the item, - when it
lacks it, ? when the storm never wrote that text.

  testing/storm/trace.py ROOT ITEM [--before 2] [--after 20] [--all]
ROOT is a run's kept folder (its "root"); --all prints every log line in the window.
"""

import argparse
import datetime
import glob
import gzip
import json
import os
import sys

HASH_FIELDS = ("incoming", "read", "merged", "written", "earlier", "readBack", "digest", "head",
               "local", "remote", "hash")


def log_time(s):
    return datetime.datetime.fromisoformat(s[:26] + "+00:00").timestamp()


def log_lines(folder):
    """The daemon's log lines, the rotated (compressed) files first."""
    for path in sorted(glob.glob(os.path.join(folder, "torvelind-*.log.gz"))):
        with gzip.open(path, "rt") as f:
            yield from f
    path = os.path.join(folder, "torvelind.log")
    if os.path.exists(path):
        with open(path) as f:
            yield from f


def main():
    p = argparse.ArgumentParser()
    p.add_argument("root")
    p.add_argument("item")
    p.add_argument("--before", type=float, default=2)
    p.add_argument("--after", type=float, default=20)
    p.add_argument("--all", action="store_true")
    a = p.parse_args()
    edits = []
    for dev in "ab":
        path = os.path.join(a.root, dev, "edits.jsonl")
        if os.path.exists(path):
            edits += [json.loads(line) for line in open(path)]
    mine = [e for e in edits if e["line"] == a.item]
    if not mine:
        print("no edit of", a.item, file=sys.stderr)
        return 1
    unit = mine[0]["unit"]
    lo = min(e["t"] for e in mine) - a.before
    hi = max(e["t"] for e in mine) + a.after
    holds = {}  # hash -> whether the storm's text of that hash holds the item
    for e in edits:
        if e["unit"] == unit:
            holds.setdefault(e["digest"], a.item in e["text"].splitlines() or
                             ('"%s"' % a.item) in e["text"] or ("%s]" % a.item) in e["text"])
    rows = []
    unit_paths = set()
    for e in edits:
        if e["unit"] != unit:
            continue
        path = {"memory": {"claude-code": "~/.claude/CLAUDE.md", "codex": "~/.codex/AGENTS.md"},
                "mcp": {"claude-code": "~/.claude.json", "codex": "~/.codex/config.toml"}}.get(
                    unit, {}).get(e["agent"])
        if path:
            unit_paths.add(path)
        if lo <= e["t"] <= hi:
            rows.append((e["t"], e["device"], "EDIT %s %s %s %s%s" % (
                e["agent"], e["op"], e["line"], e["digest"], "+" if holds[e["digest"]] else "-")))
    if unit.startswith("skill"):
        unit_paths = None  # skills: every line naming a skill file
    for dev in "ab":
        kills = os.path.join(a.root, dev, "kills.txt")
        if os.path.exists(kills):
            for line in open(kills):
                t = float(line)
                if lo <= t <= hi:
                    rows.append((t, dev, "KILL"))
        for line in log_lines(os.path.join(a.root, dev, "home", ".torvelin", "logs")):
            try:
                j = json.loads(line)
                t = log_time(j["time"])
            except (ValueError, KeyError):
                continue
            if not lo <= t <= hi:
                continue
            path = j.get("path", "")
            hashes = [str(j[k]) for k in HASH_FIELDS if j.get(k)]
            known = [h for h in hashes if h in holds]
            on_unit = path in unit_paths if unit_paths is not None else "SKILL.md" in path
            if not (a.all or on_unit or known):
                continue
            fields = " ".join("%s=%s%s" % (k, j[k], ("+" if holds[j[k]] else "-") if j[k] in holds
                                           else "?") for k in HASH_FIELDS if j.get(k))
            rest = " ".join("%s=%s" % (k, v) for k, v in j.items()
                            if k not in ("time", "level", "msg", "path") + HASH_FIELDS)
            rows.append((t, dev, "LOG %s %s %s %s" % (j["msg"], path, fields, rest[:300])))
    for t, dev, text in sorted(rows):
        print("%.3f %s %s" % (t, dev, text))
    return 0


if __name__ == "__main__":
    sys.exit(main())
