#!/usr/bin/python3
"""Independent recomputation of checkpoint generations, for the checkpoint request tests.

Reads cases, one JSON object a line, from the file named by argv[1]:
  {"notification": <the relay's notification as JSON>, "obligation": <stored record or null>}
The notification carries its access set hash and security barrier as arrays of 32 numbers, the
stored obligation as hex texts. Prints one line per case: whether the notification's
checkpoint_generation (compared without regard to case) is the generation of its own security
values ("match" or "mismatch"), then whether the stored record's request_checkpoint_generation
is the generation of the record's stored values ("match", "mismatch", or "-" without a record).
Shares no code with the C++ side.
"""
import hashlib
import json
import sys


def tagged(tag, payload):
    return hashlib.sha256(tag + b"\0" + payload).hexdigest()


def generation(ag, access, sg, barrier, mode, kv):
    if len(access) != 32 or len(barrier) != 32:
        return None
    if ag == 0 or sg == 0 or access == bytes(32) or barrier == bytes(32):
        return None
    if not ((mode == "namespace-key-v1" and kv > 0) or (mode == "recipient-wrap-v2" and kv == 0)):
        return None
    inner = json.dumps({"access_generation": ag, "access_hash": access.hex(),
                        "security_generation": sg, "security_barrier": barrier.hex(),
                        "key_mode": mode, "key_version": kv}, separators=(",", ":"))
    security = tagged(b"torvelin/security-generation/v1", inner.encode())
    return tagged(b"torvelin/checkpoint-generation/v1", security.encode())


def verdict(own, named):
    return "match" if own is not None and own == named.lower() else "mismatch"


with open(sys.argv[1]) as cases:
    for line in cases:
        case = json.loads(line)
        n = case["notification"]
        own = generation(n["access_generation"], bytes(n["access_set_hash"]),
                         n["security_generation"], bytes(n["security_barrier_id"]),
                         n["key_mode"], n.get("key_version", 0))
        first = verdict(own, n["checkpoint_generation"])
        o = case["obligation"]
        if o is None:
            print(first, "-")
            continue
        try:
            access = bytes.fromhex(o.get("access_set_hash", ""))
            barrier = bytes.fromhex(o.get("security_barrier", ""))
        except ValueError:
            print(first, "mismatch")
            continue
        stored = generation(o.get("access_generation", 0), access, o.get("security_generation", 0),
                            barrier, o.get("key_mode", ""), o.get("key_version", 0))
        print(first, verdict(stored, o.get("request_checkpoint_generation", "")))
