"""Reads wire_records.txt: record name -> list of fields (key, type, omitted-when-empty)."""
import re


def split_top(text):
    """Splits at commas outside parentheses."""
    parts, depth, cur = [], 0, ""
    for ch in text:
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        parts.append(cur.strip())
    return parts


def parse_type(spec):
    """The type word of a parenthesis ("text; omitted when empty" -> kind, detail, omitted)."""
    notes = [n.strip() for n in spec.split(";")]
    t = notes[0]
    omitted = any(n.startswith("omitted when") or n.startswith("each omitted when") for n in notes)
    ref = re.fullmatch(r"`([A-Za-z0-9]+)`", t)
    if ref:
        return ("record", ref.group(1)), omitted
    m = re.fullmatch(r"list of (.*)", t)
    if m:
        inner = m.group(1)
        ref = re.fullmatch(r"`([A-Za-z0-9]+)`", inner)
        if ref:
            return ("list", ("record", ref.group(1))), omitted
        if inner.startswith("u16"):
            return ("list", ("uint", None)), omitted
        if inner.startswith("sync rules"):
            return ("list", ("object", None)), omitted
        return ("list", ("text", None)), omitted
    m = re.fullmatch(r"map from .* to (.*)", t)
    if m:
        inner = m.group(1)
        ref = re.fullmatch(r"`([A-Za-z0-9]+)`", inner)
        if ref:
            return ("map", ("record", ref.group(1))), omitted
        if inner.startswith("a list") or inner.startswith("list"):
            return ("map", ("list", ("text", None))), omitted
        return ("map", ("text", None)), omitted
    words = {
        "text": "text", "texts": "text", "artifact kind": "text", "artifact scope": "text",
        "u16": "uint", "u32": "uint", "u64": "uint", "s64": "int", "integer": "int",
        "boolean": "bool", "booleans": "bool", "bytes32": "bytes32", "bytes64": "bytes64",
        "byte string": "bytes", "raw JSON": "raw", "time": "time", "times": "time",
        "span": "span", "float": "float", "artifact record": "object",
    }
    for word in sorted(words, key=len, reverse=True):
        if t == word or t.startswith(word + " "):
            return (words[word], None), omitted
    raise ValueError("unknown type " + repr(t))


def load(path):
    records = {}
    for line in open(path, encoding="utf-8"):
        line = line.rstrip("\n")
        if not line or line.startswith("#"):
            continue
        names, _, body = line.partition(":")
        fields, pending = [], []
        for item in split_top(body):
            m = re.fullmatch(r"`([a-z0-9_]+)`(?: \((.*)\))?", item)
            if not m:
                raise ValueError("cannot read field " + repr(item) + " of " + names)
            pending.append(m.group(1))
            if m.group(2) is not None:
                typ, omitted = parse_type(m.group(2))
                fields.extend((k, typ, omitted) for k in pending)
                pending = []
        if pending:
            raise ValueError("fields without a type in " + names)
        for name in names.split(" and "):
            records[name.strip()] = fields
    return records
