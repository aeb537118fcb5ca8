#!/usr/bin/python3
"""Recomputes, without the daemon's code, the checkpoint request IDs of gap recovery (NUL-joined
texts under SHA-256), the cursor digests and the checkpoint coverage plan (compact JSON, unpadded
base64url, the tagged digest). Prints "ok" or what differs."""
import argparse
import base64
import hashlib
import json
import sys

KEYS = ["index", "blocked_position", "request_id", "missing_parent_hash", "artifact_id",
        "branch_id", "kind", "checkpoint_event_id", "checkpoint_event_hash",
        "checkpoint_body_digest", "checkpoint_alignment_hash", "checkpoint_generation",
        "checkpoint_position", "checkpoint_cursor", "checkpoint_cursor_digest",
        "checkpoint_coverage", "checkpoint_coverage_cursor", "checkpoint_coverage_cursor_digest",
        "access_generation", "access_set_hash", "security_generation", "security_barrier",
        "key_mode", "key_version"]


def sha(b):
    return hashlib.sha256(b).hexdigest()


def main():
    p = argparse.ArgumentParser()
    for name in ["identity", "stream", "epoch", "position", "delivery", "missing", "single", "two",
                 "request", "plan", "digest", "checkpoint-cursor", "checkpoint-cursor-digest",
                 "coverage-cursor", "coverage-cursor-digest", "access-set"]:
        p.add_argument("--" + name, required=True)
    a = p.parse_args()
    wrong = []
    base_text = "\0".join([a.identity, a.stream, a.epoch, a.position, a.delivery])
    single = "gap-" + sha(base_text.encode())
    if a.single != single:
        wrong.append("single-event request id %s, want %s" % (a.single, single))
    two = "gap-" + sha("\0".join([base_text, "batch-v1", "2", "0", a.missing]).encode())
    if a.two != two:
        wrong.append("two-event request id %s, want %s" % (a.two, two))
    if a.request != single:
        wrong.append("the plan's request id is not the one sent")
    for cursor, digest in [(a.checkpoint_cursor, a.checkpoint_cursor_digest),
                           (a.coverage_cursor, a.coverage_cursor_digest)]:
        if sha(cursor.encode()) != digest:
            wrong.append("cursor digest of %s" % cursor)
    if "=" in a.plan or "+" in a.plan or "/" in a.plan:
        wrong.append("plan is not unpadded base64url")
    raw = base64.urlsafe_b64decode(a.plan + "=" * (-len(a.plan) % 4))
    tagged = sha(b"torvelin/checkpoint-covered-finalize/v1\0" + raw)
    if a.digest != tagged:
        wrong.append("plan digest %s, want %s" % (a.digest, tagged))
    entries = json.loads(raw)
    if json.dumps(entries, separators=(",", ":")).encode() != raw:
        wrong.append("plan JSON is not compact")
    if len(entries) != 1 or list(entries[0].keys()) != KEYS:
        wrong.append("plan entry keys %s" % [list(e.keys()) for e in entries])
    else:
        e = entries[0]
        want = {"index": 0, "blocked_position": int(a.position), "request_id": single,
                "missing_parent_hash": a.missing, "checkpoint_cursor": a.checkpoint_cursor,
                "checkpoint_cursor_digest": sha(a.checkpoint_cursor.encode()),
                "checkpoint_coverage_cursor": a.coverage_cursor,
                "checkpoint_coverage_cursor_digest": sha(a.coverage_cursor.encode()),
                "access_set_hash": a.access_set}
        for k, v in want.items():
            if e[k] != v:
                wrong.append("entry %s = %r, want %r" % (k, e[k], v))
    print("ok" if not wrong else "\n".join(wrong))


if __name__ == "__main__":
    sys.exit(main())
