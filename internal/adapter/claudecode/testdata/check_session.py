"""Independent check of a generated Claude Code session file.

usage: check_session.py SESSION_PATH HOME [TURNS]
Every line is a JSON object whose keys (at every depth) are in byte order; the parentUuid chain
from the last last-prompt leafUuid runs through every user and assistant row, in file order, back
to null; the folder is HOME with "/", "\\", ":", ".", "_" and " " replaced by "-", under
HOME/.claude/projects; the file is named after the sessionId of its rows. With TURNS, the chain
holds that many turn rows.
"""
import json
import os
import re
import sys


def sorted_keys(v):
    if isinstance(v, dict):
        keys = list(v.keys())
        if keys != sorted(keys, key=lambda k: k.encode("utf-8")):
            return False
        return all(sorted_keys(x) for x in v.values())
    if isinstance(v, list):
        return all(sorted_keys(x) for x in v)
    return True


def unescape(line):
    for esc, ch in (("\\u003c", "<"), ("\\u003e", ">"), ("\\u0026", "&"),
                    ("\\u2028", "\u2028"), ("\\u2029", "\u2029")):
        line = line.replace(esc, ch)
    return line


def fail(msg):
    print(msg)
    sys.exit(1)


path, home = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
if not data.endswith(b"\n"):
    fail("no final line feed")
rows = []
for n, line in enumerate(data.decode("utf-8").split("\n")[:-1], 1):
    row = json.loads(line)
    if not isinstance(row, dict):
        fail("line %d is not an object" % n)
    if not sorted_keys(row):
        fail("line %d: keys not in byte order" % n)
    if json.dumps(row, sort_keys=True, separators=(",", ":"), ensure_ascii=False) != \
            unescape(line):
        fail("line %d is not compact sorted JSON" % n)
    rows.append(row)

by_uuid = {r["uuid"]: r for r in rows if "uuid" in r}
leaves = [r["leafUuid"] for r in rows if r.get("type") == "last-prompt"]
if not leaves:
    fail("no last-prompt row")
chain, cur = [], leaves[-1]
while cur is not None:
    if cur in chain or cur not in by_uuid:
        fail("broken chain at %r" % cur)
    chain.append(cur)
    cur = by_uuid[cur].get("parentUuid")
turn_rows = [r["uuid"] for r in rows if r.get("type") in ("user", "assistant")]
if [u for u in reversed(chain) if by_uuid[u].get("type") in ("user", "assistant")] != turn_rows:
    fail("chain %r does not run through the turn rows %r" % (chain, turn_rows))
if len(sys.argv) > 3 and len(turn_rows) != int(sys.argv[3]):
    fail("%d turn rows" % len(turn_rows))

folder = os.path.basename(os.path.dirname(path))
if folder != re.sub(r"[/\\:._ ]", "-", home):
    fail("folder %r" % folder)
if os.path.dirname(os.path.dirname(path)) != os.path.join(home, ".claude", "projects"):
    fail("not under HOME/.claude/projects")
stem = os.path.basename(path)[: -len(".jsonl")]
if any(r.get("sessionId", stem) != stem for r in rows):
    fail("sessionId differs from the file name")
print("ok")
