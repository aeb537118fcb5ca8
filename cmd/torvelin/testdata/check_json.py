#!/usr/bin/python3
"""Checks the --json answers of the browsing commands and the branch-operation journal.

usage: check_json.py JSON_DIR BRANCH_OPS_JSONL
Every file in JSON_DIR holds one answer: it must parse as JSON and hold no raw <, > or & (they
are written as \\u003c, \\u003e, \\u0026). Every line of the journal must parse as a flat object
whose keys are in sorted order, whose values are texts and whose "at" is an RFC 3339 time in UTC.
"""
import json
import os
import re
import sys

RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z$")


def main():
    json_dir, journal = sys.argv[1], sys.argv[2]
    answers = sorted(os.listdir(json_dir))
    if not answers:
        sys.exit("no JSON answers to check")
    for name in answers:
        with open(os.path.join(json_dir, name), encoding="utf-8") as f:
            text = f.read()
        json.loads(text)
        for c in "<>&":
            if c in text:
                sys.exit(f"{name}: raw {c!r} in {text!r}")
    with open(journal, encoding="utf-8") as f:
        lines = f.read().split("\n")
    if lines[-1] != "" or len(lines) < 2:
        sys.exit("journal does not end in a line feed")
    for line in lines[:-1]:
        rec = json.loads(line)
        keys = list(rec.keys())
        if keys != sorted(keys):
            sys.exit(f"keys not sorted: {line}")
        if not all(isinstance(v, str) for v in rec.values()):
            sys.exit(f"a value is no text: {line}")
        if not RFC3339.match(rec["at"]):
            sys.exit(f"at is not RFC 3339 UTC: {line}")
        if "op" not in rec:
            sys.exit(f"no op: {line}")
    print(f"checked {len(answers)} answers and {len(lines) - 1} journal lines")


main()
