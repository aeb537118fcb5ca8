#!/usr/bin/python3
"""Entry keys of a conversation, computed independently of the C++ code.

Reads a JSON array of conversation entries (the store's JSON form) from the file named by the
first argument and prints a JSON array of their keys. A key is the entry's instant as signed
decimal nanoseconds since the Unix epoch (64-bit, wrapping), the byte 0x1F, and the lower-case hex
SHA-256 over role, 0x1F, type, 0x1F and the content blocks' compact JSON (members type, text, data
in that order, text and data left out when empty; `null` without a content list), written the way
Go's encoding/json writes it: <, >, & and U+2028, U+2029 escaped.
"""
import datetime
import hashlib
import json
import re
import sys

TS = re.compile(r"^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?(Z|[+-]\d\d:\d\d)$")
EPOCH = datetime.date(1970, 1, 1).toordinal()


def unix_nanos(text):
    m = TS.match(text)
    if not m:
        raise ValueError("bad timestamp %r" % text)
    y, mo, d, h, mi, s = (int(m.group(i)) for i in range(1, 7))
    frac = int((m.group(7) or "").ljust(9, "0"))
    zone = m.group(8)
    offset = 0
    if zone != "Z":
        sign = -1 if zone[0] == "-" else 1
        offset = sign * (int(zone[1:3]) * 3600 + int(zone[4:6]) * 60)
    days = datetime.date(y, mo, d).toordinal() - EPOCH
    ns = (days * 86400 + h * 3600 + mi * 60 + s - offset) * 10**9 + frac
    ns &= (1 << 64) - 1
    return ns - (1 << 64) if ns >= 1 << 63 else ns


def go_json(value):
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    return text


def content_json(entry):
    blocks = entry.get("content")
    if blocks is None:
        return "null"
    out = []
    for b in blocks:
        o = {"type": b.get("type", "")}
        if b.get("text"):
            o["text"] = b["text"]
        if b.get("data"):
            o["data"] = b["data"]
        out.append(o)
    return go_json(out)


def key(entry):
    h = hashlib.sha256()
    h.update(entry.get("role", "").encode())
    h.update(b"\x1f")
    h.update(entry.get("type", "").encode())
    h.update(b"\x1f")
    h.update(content_json(entry).encode())
    return "%d\x1f%s" % (unix_nanos(entry.get("timestamp", "0001-01-01T00:00:00Z")), h.hexdigest())


with open(sys.argv[1], encoding="utf-8") as f:
    entries = json.load(f)
print(json.dumps([key(e) for e in entries]))
