#!/usr/bin/python3
"""The remote plug-in's cloud-backup commands as a double over a local folder that stands for the
user's cloud account. It honours the plug-in's command-line contract:

  --status                                   "paired: yes|no", "device_id: ..", "account_id: .."
  --backup-list                              a JSON array of the stored backup records
  --backup-upload ARCHIVE --backup-metadata META
                                             stores the archive and its record, prints the record
  --backup-download ID --backup-out FILE     writes the archive into FILE in place, prints the record
  --backup-delete ID                         removes the backup, prints its record

The account folder is $TORVELIN_FAKE_CLOUD; it holds backups/<id>.trvbk, backups/<id>.json (the
record it answers with) and backups/<id>.metadata (the metadata file as it was handed over).
control.json there switches misbehaviour on, per operation ("status", "list", "upload",
"download", "delete") or for all ("*"):

  {"paired": false, "deviceId": "dev-1", "accountId": "acct-1",
   "download": {"rename": true, "hang": 30}}

  noise        text printed before the reply; noiseStderr the same on standard error
  exit         exit with this status after printing failText (or the reply)
  failText     the text printed instead of the reply when exit is set
  hang         sleep this many seconds at the end (after the work); a child "sleep" shares the
               process group, so a kill must end the whole group
  hangFirst    sleep before doing anything
  flood        print this many bytes of "x" before the reply
  sizeDelta    added to the reply's encryptedBytes
  digest       the reply's cipherSha256 (e.g. a wrong one, or the right one in upper case)
  rename       download: write a new file and rename it over the output path
  delete       download: delete the output file
  grow         download: append this many bytes to the archive
  empty        download: leave the output empty
  keepLocation upload: the reply's location as given here (default: left empty)

Every run records its process group in pgids (one per line) for the tests' group checks.
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time


def account():
    root = os.environ.get("TORVELIN_FAKE_CLOUD")
    if not root:
        print("TORVELIN_FAKE_CLOUD is not set")
        sys.exit(2)
    os.makedirs(os.path.join(root, "backups"), exist_ok=True)
    return root


def control(root, op):
    try:
        with open(os.path.join(root, "control.json")) as f:
            c = json.load(f)
    except FileNotFoundError:
        c = {}
    sw = dict(c.get("*", {}))
    sw.update(c.get(op, {}))
    return c, sw


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def record_path(root, backup_id):
    if not backup_id or "/" in backup_id or backup_id.startswith("."):
        print("invalid backup id")
        sys.exit(3)
    return os.path.join(root, "backups", backup_id)


def load(root, backup_id):
    base = record_path(root, backup_id)
    try:
        with open(base + ".json") as f:
            return json.load(f), base + ".trvbk"
    except FileNotFoundError:
        print("backup not found: " + backup_id)
        sys.exit(4)


def finish(sw, reply):
    if sw.get("noise"):
        sys.stdout.write(sw["noise"] + "\n")
        sys.stdout.flush()
    if sw.get("noiseStderr"):
        sys.stderr.write(sw["noiseStderr"] + "\n")
        sys.stderr.flush()
    if sw.get("flood"):
        left = int(sw["flood"])
        while left > 0:
            n = min(left, 65536)
            try:
                sys.stdout.write("x" * n)
                sys.stdout.flush()
            except BrokenPipeError:
                sys.exit(1)
            left -= n
    if "exit" in sw:
        print(sw.get("failText", ""))
        sys.stdout.flush()
        hang(sw)
        sys.exit(int(sw["exit"]))
    if reply is not None:
        if "sizeDelta" in sw and isinstance(reply, dict):
            reply["encryptedBytes"] = reply.get("encryptedBytes", 0) + int(sw["sizeDelta"])
        if "digest" in sw and isinstance(reply, dict):
            reply["cipherSha256"] = sw["digest"]
        print(json.dumps(reply, indent=1))
        sys.stdout.flush()
    hang(sw)


def hang(sw):
    if sw.get("hang"):
        subprocess.Popen(["sleep", str(sw["hang"])])
        time.sleep(float(sw["hang"]))


def main(argv):
    root = account()
    with open(os.path.join(root, "pgids"), "a") as f:
        f.write("%d\n" % os.getpgrp())
    op = {"--status": "status", "--backup-list": "list", "--backup-upload": "upload",
          "--backup-download": "download", "--backup-delete": "delete"}.get(argv[0] if argv else "")
    if op is None:
        print("unknown command: " + " ".join(argv))
        return 2
    c, sw = control(root, op)
    if sw.get("hangFirst"):
        subprocess.Popen(["sleep", str(sw["hangFirst"])])
        time.sleep(float(sw["hangFirst"]))
    if op == "status":
        lines = "paired: %s\n" % ("yes" if c.get("paired", True) else "no")
        if c.get("paired", True):
            lines += "device_id: %s\naccount_id: %s\n" % (c.get("deviceId", "dev-1"),
                                                         c.get("accountId", "acct-1"))
        sys.stdout.write(lines)
        finish(sw, None)
        return 0
    if op == "list":
        out = []
        for name in sorted(os.listdir(os.path.join(root, "backups"))):
            if name.endswith(".json"):
                with open(os.path.join(root, "backups", name)) as f:
                    out.append(json.load(f))
        out.sort(key=lambda r: r.get("createdAt", ""))
        finish(sw, out)
        return 0
    if op == "upload":
        if len(argv) != 4 or argv[2] != "--backup-metadata":
            print("usage: --backup-upload ARCHIVE --backup-metadata META")
            return 2
        archive, meta_path = argv[1], argv[3]
        with open(meta_path) as f:
            meta = json.load(f)
        if meta.get("encryptedBytes") != os.path.getsize(archive):
            print("metadata size does not match the archive")
            return 5
        if meta.get("cipherSha256") != sha256(archive):
            print("metadata digest does not match the archive")
            return 5
        base = record_path(root, meta["id"])
        with open(archive, "rb") as src, open(base + ".trvbk", "wb") as dst:
            dst.write(src.read())
        shutil.copyfile(meta_path, base + ".metadata")
        stored = dict(meta)
        stored.pop("location", None)
        stored["originDeviceId"] = c.get("deviceId", "dev-1")
        stored["uploadedAt"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        with open(base + ".json", "w") as f:
            json.dump(stored, f, indent=2)
        reply = dict(stored)
        if "keepLocation" in sw:
            reply["location"] = sw["keepLocation"]
        finish(sw, reply)
        return 0
    if op == "download":
        if len(argv) != 4 or argv[2] != "--backup-out":
            print("usage: --backup-download ID --backup-out FILE")
            return 2
        rec, archive = load(root, argv[1])
        out = argv[3]
        with open(archive, "rb") as f:
            data = f.read()
        if sw.get("grow"):
            data += b"\0" * int(sw["grow"])
        if sw.get("empty"):
            data = b""
        if sw.get("rename"):
            tmp = out + ".new"
            with open(tmp, "wb") as f:
                f.write(data)
            os.rename(tmp, out)
        elif sw.get("delete"):
            os.unlink(out)
        else:
            with open(out, "r+b") as f:
                f.truncate(0)
                f.write(data)
        finish(sw, rec)
        return 0
    rec, archive = load(root, argv[1] if len(argv) > 1 else "")
    os.unlink(archive)
    base = record_path(root, argv[1])
    os.unlink(base + ".json")
    if os.path.exists(base + ".metadata"):
        os.unlink(base + ".metadata")
    finish(sw, rec)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
