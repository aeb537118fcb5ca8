#!/usr/bin/python3
"""A stand-in for Kilo's `kilo import FILE`, for the write-back tests.

It records its arguments (KILO_STUB_LOG/argv.json), the folder it runs in (KILO_STUB_LOG/cwd.txt)
and the document (KILO_STUB_LOG/doc.json), and then acts as KILO_STUB_MODE says:
  ok (default)  inserts the document's rows into $HOME/.local/share/kilo/kilo.db the way Kilo 7.7.9
                does (rows it already holds are kept as they are) and prints what Kilo prints:
                "Imported session: <id>"
  noisy         the same, with log lines around it that mention errors
  refuse        prints Kilo's answer to a document it refuses and exits 1
  silent        exits 0 without a word
  hang          starts a child of its own, writes the child's pid to KILO_STUB_LOG/child.pid and
                waits for ever
"""
import json
import os
import sqlite3
import subprocess
import sys
import time

log = os.environ["KILO_STUB_LOG"]
mode = os.environ.get("KILO_STUB_MODE", "ok")
with open(os.path.join(log, "argv.json"), "w", encoding="utf-8") as f:
    json.dump(sys.argv[1:], f)
with open(os.path.join(log, "cwd.txt"), "w", encoding="utf-8") as f:
    f.write(os.getcwd())
with open(sys.argv[2], "rb") as f:
    raw = f.read()
with open(os.path.join(log, "doc.json"), "wb") as f:
    f.write(raw)

if mode == "refuse":
    sys.stderr.write("\x1b[91m\x1b[1mError: \x1b[0mUnexpected error\n\nMissing key\n  at [\"id\"]\n")
    sys.exit(1)
if mode == "silent":
    sys.exit(0)
if mode == "hang":
    child = subprocess.Popen(["sleep", "1000"])
    with open(os.path.join(log, "child.pid"), "w", encoding="utf-8") as f:
        f.write(str(child.pid))
    time.sleep(1000)
    sys.exit(0)

doc = json.loads(raw)
info = doc["info"]
db = sqlite3.connect(os.path.join(os.environ["HOME"], ".local", "share", "kilo", "kilo.db"))
db.execute(
    "INSERT OR IGNORE INTO session (id, project_id, slug, directory, path, title, version, "
    "permission, time_created, time_updated) VALUES (?,?,?,?,?,?,?,?,?,?)",
    (info["id"], info["projectID"], info["slug"], info["directory"], info["path"], info["title"],
     info["version"], json.dumps(info["permission"]), info["time"]["created"],
     info["time"]["updated"]))
for m in doc["messages"]:
    mi = dict(m["info"])
    mid, sid = mi.pop("id"), mi.pop("sessionID")
    db.execute("INSERT OR IGNORE INTO message VALUES (?,?,?,?,?)",
               (mid, sid, mi["time"]["created"], mi["time"]["created"], json.dumps(mi)))
    for p in m["parts"]:
        pd = dict(p)
        pid, pmid, psid = pd.pop("id"), pd.pop("messageID"), pd.pop("sessionID")
        db.execute("INSERT OR IGNORE INTO part VALUES (?,?,?,?,?,?)",
                   (pid, pmid, psid, mi["time"]["created"], mi["time"]["created"],
                    json.dumps(pd)))
db.commit()
if mode == "noisy":
    print("INFO  service=default process_role=main errors=0 error-reporting=off")
    sys.stderr.write("WARN  title mentions Error handling\n")
print("Imported session: " + info["id"])
