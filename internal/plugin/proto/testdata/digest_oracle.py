"""An independent computation of the replay-batch digest, the two plans and the staged binding
digest, for comparison with the program's.

usage: digest_oracle.py cases.json

cases.json: {"batches": [delivery...], "materialization": [list or null...],
"coverage": [list...], "staged": [{"event": event, "staged": staged file}...]}, where every text
is given as the hex of its bytes (so that invalid UTF-8 survives), byte arrays and raw bytes as
hex (raw bytes null when absent) and times as [unix seconds, nanoseconds]. Prints one line per
case: the batch digest; the plan and its digest; the staged digest.
"""
import base64
import hashlib
import json
import struct
import sys


def go_string(b):
    """A JSON string as our JSON writer writes it (HTML escaping on): quotes, backslash, the
    five short escapes, other controls and < > & as lower-case \\u00xx, U+2028/U+2029 escaped,
    every byte that does not start a valid UTF-8 sequence as \\ufffd."""
    out = ['"']
    i = 0
    while i < len(b):
        c = b[i]
        if c < 0x80:
            ch = chr(c)
            if ch in '"\\':
                out.append("\\" + ch)
            elif ch in "\b\f\n\r\t":
                out.append({"\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}[ch])
            elif c < 0x20 or ch in "<>&":
                out.append("\\u%04x" % c)
            else:
                out.append(ch)
            i += 1
            continue
        # The longest valid sequence here, else one replacement for this byte alone.
        for n in (2, 3, 4):
            try:
                s = b[i:i + n].decode("utf-8")
            except UnicodeDecodeError:
                continue
            if len(s) == 1:
                break
        else:
            out.append("\\ufffd")
            i += 1
            continue
        if s in "\u2028\u2029":
            out.append("\\u%04x" % ord(s))
        else:
            out.append(s)
        i += n
    out.append('"')
    return "".join(out)


def text(h):
    return go_string(bytes.fromhex(h))


def obj(members):
    return "{" + ",".join(go_string(k.encode()) + ":" + v for k, v in members) + "}"


def num(v):
    return str(v)


def b32(h):
    return "[" + ",".join(str(x) for x in bytes.fromhex(h)) + "]"


def unix_nano(ts):
    ns = ts[0] * 1000000000 + ts[1]
    if not -(1 << 63) <= ns < (1 << 63):
        raise ValueError("time outside int64 nanoseconds")
    return ns


def batch_event(e):
    # key, value, omitted when empty
    fields = [
        ("project_id", text(e["project_id"]), e["project_id"] == ""),
        ("project_authorization_generation", num(e["project_authorization_generation"]),
         e["project_authorization_generation"] == 0),
        ("access_generation", num(e["access_generation"]), e["access_generation"] == 0),
        ("access_set_hash", b32(e["access_set_hash"]), False),
        ("security_barrier_id", b32(e["security_barrier_id"]), False),
        ("security_generation", num(e["security_generation"]), e["security_generation"] == 0),
        ("key_mode", text(e["key_mode"]), e["key_mode"] == ""),
        ("key_version", num(e["key_version"]), e["key_version"] == 0),
        ("checkpoint_coverage", num(e["checkpoint_coverage"]), e["checkpoint_coverage"] == 0),
        ("checkpoint_generation", text(e["checkpoint_generation"]),
         e["checkpoint_generation"] == ""),
        ("namespace_id", text(e["namespace_id"]), False),
        ("branch_id", text(e["branch_id"]), False),
        ("artifact_id", text(e["artifact_id"]), False),
        ("event_id", text(e["event_id"]), False),
        ("parent_hash", text(e["parent_hash"]), e["parent_hash"] == ""),
        ("checkpoint_alignment_hash", text(e["checkpoint_alignment_hash"]),
         e["checkpoint_alignment_hash"] == ""),
        ("event_hash", text(e["event_hash"]), e["event_hash"] == ""),
        ("body_digest", text(e["body_digest"]), False),
        ("kind", text(e["kind"]), False),
        ("event_type", text(e["event_type"]), False),
        ("timestamp_unix_nano", num(unix_nano(e["ts"])), False),
        ("sequence", num(e["seq"]), False),
        ("origin", text(e["origin"]), False),
        ("source_agent", text(e["source_agent"]), e["source_agent"] == ""),
        ("lane", text(e["lane"]), e["lane"] == ""),
        ("clear", "true", not e["clear"]),
        ("payload", "null" if not e["bytes"] else
         '"' + base64.b64encode(bytes.fromhex(e["bytes"])).decode() + '"', False),
    ]
    return obj((k, v) for k, v, omitted in fields if not omitted)


def batch_digest(d):
    binding = obj([
        ("protocol_version", num(d["protocol_version"])),
        ("stream_id", text(d["stream_id"])),
        ("stream_epoch", text(d["stream_epoch"])),
        ("predecessor_cursor", text(d["predecessor_cursor"])),
        ("predecessor_position", num(d["predecessor_position"])),
        ("cursor", text(d["cursor"])),
        ("cursor_digest", text(d["cursor_digest"])),
        ("position", num(d["position"])),
        ("events", "[" + ",".join(batch_event(e) for e in d["events"]) + "]"),
    ])
    domain = b"torvelin/redaction-safe-replay-batch/v1"
    assert len(domain) == 39
    return hashlib.sha256(domain + b"\0" + binding.encode()).hexdigest()


def materialization_plan(entries):
    if entries is None:
        js = "null"
    else:
        js = "[" + ",".join(obj([(k, text(e[k])) for k in (
            "kind", "artifact_id", "canonical_event_id", "canonical_hash")]) for e in entries) + "]"
    raw = js.encode()
    return base64.urlsafe_b64encode(raw).decode().rstrip("="), hashlib.sha256(raw).hexdigest()


COVERAGE_KEYS = [
    ("index", "n"), ("blocked_position", "n"), ("request_id", "t"), ("missing_parent_hash", "t"),
    ("artifact_id", "t"), ("branch_id", "t"), ("kind", "t"), ("checkpoint_event_id", "t"),
    ("checkpoint_event_hash", "t"), ("checkpoint_body_digest", "t"),
    ("checkpoint_alignment_hash", "t"), ("checkpoint_generation", "t"),
    ("checkpoint_position", "n"), ("checkpoint_cursor", "t"), ("checkpoint_cursor_digest", "t"),
    ("checkpoint_coverage", "n"), ("checkpoint_coverage_cursor", "t"),
    ("checkpoint_coverage_cursor_digest", "t"), ("access_generation", "n"),
    ("access_set_hash", "t"), ("security_generation", "n"), ("security_barrier", "t"),
    ("key_mode", "t"), ("key_version", "n"),
]


def coverage_plan(entries):
    js = "[" + ",".join(obj([(k, text(e[k]) if t == "t" else num(e[k])) for k, t in COVERAGE_KEYS])
                        for e in entries) + "]"
    raw = js.encode()
    domain = b"torvelin/checkpoint-covered-finalize/v1"
    assert len(domain) == 39
    return (base64.urlsafe_b64encode(raw).decode().rstrip("="),
            hashlib.sha256(domain + b"\0" + raw).hexdigest())


def staged_digest(e, f):
    h = hashlib.sha256()

    def u64(v):
        h.update(struct.pack(">Q", v))

    def s(hexed):
        b = bytes.fromhex(hexed)
        u64(len(b))
        h.update(b)

    s(b"torvelin/remote-staged-checkpoint/v1".hex())
    u64(f["protocol_version"])
    s(f["transfer_id"])
    u64(f["sealed_bytes"])
    s(f["body_digest"])
    s(f["stream_id"])
    s(f["stream_epoch"])
    s(e["project_id"])
    u64(e["project_authorization_generation"])
    u64(e["access_generation"])
    h.update(bytes.fromhex(e["access_set_hash"]))
    h.update(bytes.fromhex(e["security_barrier_id"]))
    u64(e["security_generation"])
    s(e["key_mode"])
    u64(e["key_version"])
    u64(e["checkpoint_coverage"])
    for k in ("checkpoint_generation", "namespace_id", "branch_id", "artifact_id", "event_id",
              "parent_hash", "checkpoint_alignment_hash", "event_hash", "body_digest", "kind",
              "event_type"):
        s(e[k])
    h.update(struct.pack(">q", e["ts"][0]))
    u64(e["ts"][1])
    u64(e["seq"])
    s(e["origin"])
    s(e["source_agent"])
    s(e["lane"])
    u64(1 if e["clear"] else 0)
    return h.hexdigest()


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    for d in cases["batches"]:
        print(batch_digest(d))
    for entries in cases["materialization"]:
        print(*materialization_plan(entries))
    for entries in cases["coverage"]:
        print(*coverage_plan(entries))
    for c in cases["staged"]:
        print(staged_digest(c["event"], c["staged"]))


if __name__ == "__main__":
    main()
