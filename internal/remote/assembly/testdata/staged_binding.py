"""Checks the last "remote.publish_staged_v1" a double recorded against the staged file it names.

Usage: staged_binding.py CALLS_JSONL TRANSFER_ROOT. Prints "ok" when the file has the declared size
and SHA-256 and the declared binding digest is the SHA-256 over the domain, the staged record's
fields and the event's fields (texts as an 8-byte big-endian length and their bytes, numbers as
8-byte big-endian, the two 32-byte hashes raw, the timestamp as Unix seconds and nanoseconds).
"""
import calendar
import hashlib
import json
import os
import struct
import sys


def text(h, s):
    b = s.encode()
    h.update(struct.pack(">Q", len(b)))
    h.update(b)


def num(h, n):
    h.update(struct.pack(">Q", n & 0xFFFFFFFFFFFFFFFF))


def unix(ts):
    assert ts.endswith("Z"), ts
    body = ts[:-1]
    whole, _, frac = body.partition(".")
    secs = calendar.timegm(tuple(int(x) for x in whole.replace("T", "-").replace(":", "-").split("-")) + (0, 0, 0))
    return secs, int((frac + "000000000")[:9])


def main():
    calls = [json.loads(l) for l in open(sys.argv[1])]
    staged = [c["params"] for c in calls if c["method"] == "remote.publish_staged_v1"]
    if not staged:
        print("no staged publish")
        return
    p = staged[-1]
    e, t = p["event"], p["transfer"]
    path = os.path.join(sys.argv[2], t["transfer_id"])
    data = open(path, "rb").read()
    if len(data) != t["sealed_bytes"]:
        print("size", len(data), t["sealed_bytes"])
        return
    if hashlib.sha256(data).hexdigest() != t["body_digest"] or t["body_digest"] != e["body_digest"]:
        print("digest")
        return
    h = hashlib.sha256()
    text(h, "torvelin/remote-staged-checkpoint/v1")
    num(h, t["protocol_version"])
    for k in ("transfer_id",):
        text(h, t[k])
    num(h, t["sealed_bytes"])
    for k in ("body_digest", "stream_id", "stream_epoch"):
        text(h, t[k])
    text(h, e.get("project_id", ""))
    num(h, e.get("project_authorization_generation", 0))
    num(h, e.get("access_generation", 0))
    h.update(bytes(e["access_set_hash"]))
    h.update(bytes(e["security_barrier_id"]))
    num(h, e.get("security_generation", 0))
    text(h, e.get("key_mode", ""))
    num(h, e.get("key_version", 0))
    num(h, e.get("checkpoint_coverage", 0))
    for k in ("checkpoint_generation", "namespace_id", "branch_id", "artifact_id", "event_id",
              "parent_hash", "checkpoint_alignment_hash", "event_hash", "body_digest", "kind",
              "event_type"):
        text(h, e.get(k, ""))
    secs, nanos = unix(e["ts"])
    num(h, secs)
    num(h, nanos)
    num(h, e["seq"])
    for k in ("origin", "source_agent", "lane"):
        text(h, e.get(k, ""))
    num(h, 1 if e.get("clear", False) else 0)
    if h.hexdigest() != t["binding_digest"]:
        print("binding", h.hexdigest(), t["binding_digest"])
        return
    print("ok")


main()
