#!/usr/bin/python3
"""Recomputes, without the daemon's code, the batch result digest and the materialisation plan of
a durable batch's finalize evidence: compact JSON escaped as Go's encoder does (<, >, & and
U+2028/U+2029 as \\u escapes), the result bindings under the tagged SHA-256, the plan entries keyed
by kind, a zero byte and the artifact ID (a later event replaces an earlier one), ordered by that
key byte by byte, as unpadded base64url with the plain SHA-256 of its JSON. Reads the case from the
file named on the command line; prints "ok" or what differs."""
import base64
import hashlib
import json
import sys

RESULT_TAG = b"torvelin/redaction-safe-replay-batch-result/v1"
OPTIONAL = ["canonical_event_id", "canonical_hash", "noop_reason", "authenticated_header_digest",
            "authenticated_signer"]


def go_json(value):
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    for ch, esc in [("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")]:
        text = text.replace(ch, esc)
    return text.encode("utf-8")


def main():
    case = json.load(open(sys.argv[1], encoding="utf-8"))
    wrong = []
    bindings = []
    entries = {}
    for i, ev in enumerate(case["events"]):
        c = ev["evidence"]
        b = {"index": i, "outcome": ev["outcome"], "finalize_kind": c["finalize_kind"],
             "kind": c["kind"], "artifact_id": c["artifact_id"]}
        for key in OPTIONAL:
            if c.get(key):
                b[key] = c[key]
        bindings.append(b)
        if c["finalize_kind"] == "canonical_materialize":
            key = c["kind"].encode() + b"\0" + c["artifact_id"].encode()
            entries[key] = {"kind": c["kind"], "artifact_id": c["artifact_id"],
                            "canonical_event_id": c["canonical_event_id"],
                            "canonical_hash": c["canonical_hash"]}
    result = hashlib.sha256(RESULT_TAG + b"\0" + go_json(bindings)).hexdigest()
    if case["batch_result_digest"] != result:
        wrong.append("result digest %s, want %s" % (case["batch_result_digest"], result))
    plan_json = go_json([entries[k] for k in sorted(entries)])
    plan = base64.urlsafe_b64encode(plan_json).decode().rstrip("=")
    if case["batch_materialization_plan"] != plan:
        wrong.append("plan %s, want %s" % (case["batch_materialization_plan"], plan))
    digest = hashlib.sha256(plan_json).hexdigest()
    if case["batch_materialization_digest"] != digest:
        wrong.append("plan digest %s, want %s" % (case["batch_materialization_digest"], digest))
    kind = "canonical_batch_materialize" if entries else "authenticated_batch_noop"
    if case["finalize_kind"] != kind:
        wrong.append("finalize kind %s, want %s" % (case["finalize_kind"], kind))
    print("\n".join(wrong) if wrong else "ok")


if __name__ == "__main__":
    main()
