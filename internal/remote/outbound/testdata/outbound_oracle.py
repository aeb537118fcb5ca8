#!/usr/bin/python3
"""Independent encoder of the outbound durable records, for the tests.

Reads cases, one JSON object a line, from the file named by argv[1]; every text value is given
as {"hex": "..."} (its bytes, which need not be UTF-8), every time as {"t": [sec, nsec]}. Prints
one line per case:
  watermark    -> checksum file-name
  obligation   -> checksum file-name
  generation   -> checkpoint generation ("-" when the security generation is incomplete)
  marker       -> the 4,096-byte slot in hex
Nothing here shares code with the C++ side: the JSON writer follows encoding/json's escaping.
"""
import datetime
import hashlib
import json
import struct
import sys

ZERO_UNIX = -62135596800


def text(v):
    return bytes.fromhex(v["hex"])


def esc(b):
    out = ['"']
    i = 0
    while i < len(b):
        ch = None
        for n in range(1, 5):
            try:
                s = b[i:i + n].decode("utf-8")
            except UnicodeDecodeError:
                continue
            if len(s) == 1:
                ch = s
                break
        if ch is None:
            out.append("\\ufffd")
            i += 1
            continue
        i += len(ch.encode("utf-8"))
        c = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch in "\b\f\n\r\t":
            out.append({"\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}[ch])
        elif c < 0x20 or ch in "<>&" or c in (0x2028, 0x2029):
            out.append("\\u%04x" % c)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out).encode("utf-8")


def rfc3339(sec, nsec):
    d = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=sec)
    s = "%04d-%02d-%02dT%02d:%02d:%02d" % (d.year, d.month, d.day, d.hour, d.minute, d.second)
    if nsec:
        s += "." + ("%09d" % nsec).rstrip("0")
    return s + "Z"


def value(v):
    if isinstance(v, dict) and "hex" in v:
        return esc(text(v))
    if isinstance(v, dict) and "t" in v:
        return ('"%s"' % rfc3339(*v["t"])).encode()
    if isinstance(v, bytes):
        return v  # an object already written
    return str(int(v)).encode()


def empty(v):
    if isinstance(v, dict) and "hex" in v:
        return v["hex"] == ""
    if isinstance(v, dict) and "t" in v:
        return v["t"] == [ZERO_UNIX, 0]
    return v == 0


def obj(fields, table):
    parts = []
    for key, optional in table:
        if key not in fields or (optional and empty(fields[key])):
            continue
        parts.append(esc(key.encode()) + b":" + value(fields[key]))
    return b"{" + b",".join(parts) + b"}"


def tagged(tag, payload):
    return hashlib.sha256(tag.encode() + b"\0" + payload).hexdigest()


WATERMARK = [("schema_version", 0), ("key", 0), ("canonical_event_id", 0),
             ("canonical_event_hash", 0), ("position", 0), ("recipient_fingerprint", 0),
             ("access_generation", 1), ("security_generation", 1), ("security_barrier", 1),
             ("key_mode", 1), ("key_version", 1), ("body_digest", 0),
             ("event_identity_digest", 0), ("metadata_digest", 0), ("committed_at", 0)]
KEY = [("stream_id", 0), ("stream_epoch", 0), ("artifact_id", 0), ("branch_id", 0)]
OBLIGATION = [("schema_version", 0), ("scope_id", 0)] + [(k, 1) for k in (
    "artifact_id", "branch_id", "kind", "head_event_id", "head_event_hash", "access_generation",
    "access_set_hash", "security_generation", "security_barrier", "key_mode", "key_version")] + [
    ("reason", 0), ("updated_at", 0)] + [(k, 1) for k in (
        "request_id", "requesting_device_id", "request_stream_id", "request_stream_epoch",
        "request_coverage", "request_alignment_hash", "request_checkpoint_generation",
        "missing_parent_hash", "marker_generation", "checkpoint_state", "checkpoint_event_id",
        "checkpoint_head_event_id", "checkpoint_head_hash", "checkpoint_body_digest",
        "checkpoint_coverage", "checkpoint_source_sequence", "checkpoint_generation",
        "checkpoint_prepared_at", "checkpoint_commit_cursor", "checkpoint_position",
        "checkpoint_stream_id", "checkpoint_stream_epoch", "checkpoint_identity_hash",
        "checkpoint_metadata_hash", "checkpoint_committed_at")]


def watermark(f):
    key = obj(f["key"], KEY)
    body = obj({**f, "key": key}, WATERMARK)
    return "%s %s.json" % (tagged("torvelin/durable-publish-watermark/v1", body),
                           tagged("torvelin/durable-publish-watermark-key/v1", key))


def obligation(f):
    body = obj(f, OBLIGATION)
    scope = text(f["scope_id"])
    artifact = text(f.get("artifact_id", {"hex": ""}))
    branch = text(f.get("branch_id", {"hex": ""}))
    name = hashlib.sha256(b"v1\0" + scope + b"\0" + artifact + b"\0" + branch).hexdigest()
    return "%s %s.json" % (tagged("torvelin/remote-checkpoint-obligation/v1", body), name)


def generation(f):
    ag, sg, kv = f["access_generation"], f["security_generation"], f["key_version"]
    mode = text(f["key_mode"])
    try:
        access = bytes.fromhex(text(f["access_set_hash"]).decode())
        barrier = bytes.fromhex(text(f["security_barrier"]).decode())
    except ValueError:
        return "-"
    if len(access) != 32 or len(barrier) != 32:
        return "-"
    if ag == 0 or sg == 0 or access == bytes(32) or barrier == bytes(32):
        return "-"
    if not ((mode == b"namespace-key-v1" and kv > 0) or (mode == b"recipient-wrap-v2" and kv == 0)):
        return "-"
    j = b'{"access_generation":%d,"access_hash":"%s","security_generation":%d,' \
        b'"security_barrier":"%s","key_mode":%s,"key_version":%d}' % (
            ag, access.hex().encode(), sg, barrier.hex().encode(), esc(mode), kv)
    inner = tagged("torvelin/security-generation/v1", j)
    return tagged("torvelin/checkpoint-generation/v1", inner.encode())


def marker(f):
    b = bytearray(4096)

    def put_text(at, s):
        struct.pack_into(">H", b, at, len(s))
        b[at + 2:at + 2 + len(s)] = s

    b[0:8] = b"TRVRSCN1"
    struct.pack_into(">HBB", b, 8, f["version"], 1 if text(f["state"]) == b"dirty" else 0, 0)
    put_text(12, text(f["scope"]))
    struct.pack_into(">IQQQ", b, 270, f["reasons"], f["mutation"], f["completed"],
                     f["access_generation"])
    b[298:330] = bytes.fromhex(f["access_set_hash"])
    b[330:362] = bytes.fromhex(f["barrier"])
    struct.pack_into(">QQQ", b, 362, f["key_version"], f["sequence"], f["security_generation"])
    put_text(386, text(f["key_mode"]))
    put_text(452, text(f["artifact"]))
    put_text(710, text(f["branch"]))
    put_text(840, text(f["event_id"]))
    b[1354:1386] = bytes.fromhex(f["event_hash"])
    b[4064:4096] = hashlib.sha256(b"torvelin/remote-rescan-marker/v1\0" + bytes(b[:4064])).digest()
    return b.hex()


KINDS = {"watermark": watermark, "obligation": obligation, "generation": generation,
         "marker": marker}

with open(sys.argv[1]) as cases:
    for line in cases:
        case = json.loads(line)
        print(KINDS[case["kind"]](case["fields"]))
