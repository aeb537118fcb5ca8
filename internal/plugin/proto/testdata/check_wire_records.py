"""Checks the JSON the records write against their field lists.

usage: check_wire_records.py wire_records.txt dump.json

dump.json maps each record name to {"zero": the JSON of the record with every field unset,
"full": the JSON with every field set}. For every record of the list: the full form has every
key in the listed order; the zero form has exactly the keys that are not omitted when empty,
in that order, with fixed byte arrays written as that many zeros; values have the listed shapes.
Exits 1 and prints one line per problem when anything differs.
"""
import base64
import json
import re
import sys

import wire_records

RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d)$")
problems = []


def problem(where, text):
    problems.append(where + ": " + text)


def check_value(where, typ, v, full, records):
    kind, inner = typ
    if kind in ("bytes32", "bytes64"):
        n = 32 if kind == "bytes32" else 64
        if not (isinstance(v, list) and len(v) == n and all(
                isinstance(b, int) and not isinstance(b, bool) and 0 <= b <= 255 for b in v)):
            problem(where, "not an array of %d numbers 0 to 255: %r" % (n, v))
        elif not full and any(v):
            problem(where, "unset array is not all zeros")
        elif full and not any(v):
            problem(where, "set array is all zeros")
    elif kind == "text":
        if not isinstance(v, str) or (v == "") == full:
            problem(where, "text expected %s, got %r" % ("set" if full else "empty", v))
    elif kind in ("uint", "int", "span"):
        if not isinstance(v, int) or isinstance(v, bool) or (v == 0) == full:
            problem(where, "integer expected %s, got %r" % ("set" if full else "0", v))
        elif kind == "uint" and v < 0:
            problem(where, "negative unsigned integer")
    elif kind == "float":
        if not isinstance(v, (int, float)) or isinstance(v, bool):
            problem(where, "not a number: %r" % (v,))
    elif kind == "bool":
        if v is not full:
            problem(where, "boolean expected %s, got %r" % (full, v))
    elif kind == "bytes":
        if not full:
            if v is not None:
                problem(where, "absent byte string not null: %r" % (v,))
        elif not isinstance(v, str) or len(v) % 4 != 0:
            problem(where, "not padded base64: %r" % (v,))
        else:
            try:
                if not base64.b64decode(v, validate=True):
                    problem(where, "set byte string decodes empty")
            except ValueError as e:
                problem(where, "not standard base64: %r (%s)" % (v, e))
    elif kind == "raw":
        if not full:
            if v is not None:
                problem(where, "absent raw JSON not null: %r" % (v,))
        elif not isinstance(v, (dict, list)):
            problem(where, "raw JSON not embedded as it is: %r" % (v,))
    elif kind == "time":
        if not isinstance(v, str) or not RFC3339.match(v):
            problem(where, "not RFC 3339 with a trimmed fraction: %r" % (v,))
        elif not full and v != "0001-01-01T00:00:00Z":
            problem(where, "unset time is %r" % (v,))
    elif kind == "object":
        if not isinstance(v, dict):
            problem(where, "not an object: %r" % (v,))
    elif kind == "record":
        if not isinstance(v, dict):
            problem(where, "not an object: %r" % (v,))
        else:
            check_record(where, records[inner], v, full, records)
    elif kind == "list":
        if not full:
            if v not in ([], None):
                problem(where, "unset list is %r" % (v,))
        elif not isinstance(v, list) or not v:
            problem(where, "set list is %r" % (v,))
        else:
            for i, e in enumerate(v):
                check_value("%s[%d]" % (where, i), inner, e, True, records)
    elif kind == "map":
        if not full:
            if v not in ({}, None):
                problem(where, "unset map is %r" % (v,))
        elif not isinstance(v, dict) or not v:
            problem(where, "set map is %r" % (v,))
        else:
            if list(v) != sorted(v):
                problem(where, "map keys not sorted")
            for k, e in v.items():
                check_value("%s[%r]" % (where, k), inner, e, True, records)
    else:
        problem(where, "unknown type " + kind)


def check_record(where, fields, obj, full, records):
    want = [k for k, typ, omitted in fields
            if full or not omitted or typ[0] in ("bytes32", "bytes64")]
    if list(obj) != want:
        problem(where, "keys %s, want %s" % (list(obj), want))
        return
    for key, typ, _ in fields:
        if key in obj:
            check_value(where + "." + key, typ, obj[key], full, records)


def main():
    records = wire_records.load(sys.argv[1])
    with open(sys.argv[2], encoding="utf-8") as f:
        dump = json.load(f)
    for name in sorted(set(records) - set(dump)):
        problem(name, "not written by the program")
    for name in sorted(set(dump) - set(records)):
        problem(name, "written but not in the list")
    for name in sorted(set(records) & set(dump)):
        check_record(name + " (full)", records[name], dump[name]["full"], True, records)
        check_record(name + " (zero)", records[name], dump[name]["zero"], False, records)
    for p in problems:
        print(p)
    print("%d records checked, %d problems" % (len(set(records) & set(dump)), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
