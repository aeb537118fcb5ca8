#!/usr/bin/python3
"""An independent account of OpenClaw configuration redaction and merge, in Python's json.

Reads cases from standard input, one JSON array per line: ["redact", text] or ["merge",
snapshot_text, live_text]. Writes one JSON array of results: the output text, or null when the
input is refused (a repeated member, not one JSON object).
"""
import json
import sys

SECRET = {
    "token", "apikey", "bearer", "cookie", "secret", "idtoken", "bottoken", "password",
    "accesskey", "authtoken", "secretkey", "setcookie", "passphrase", "privatekey", "signingkey",
    "accesskeyid", "accesstoken", "bearertoken", "clientsecret", "refreshtoken", "sessiontoken",
    "authorization", "webhooksecret", "secretaccesskey", "proxyauthorization",
}
BLOCK = {"headers", "credentials", "credential"}


def norm(name):
    return "".join(c for c in name.lower() if c not in " -._")


def no_dups(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("repeated member")
    return dict(pairs)


def decode(text):
    doc = json.loads(text, object_pairs_hook=no_dups)
    if not isinstance(doc, dict):
        raise ValueError("root is not an object")
    return doc


def encode(doc):
    out = json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False)
    for c, e in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                 ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        out = out.replace(c, e)
    return out + "\n"


def redact(v):
    changed = False
    if isinstance(v, list):
        for item in v:
            changed = redact(item) or changed
        return changed
    if not isinstance(v, dict):
        return False
    for k in list(v):
        n, x = norm(k), v[k]
        if n in SECRET:
            if x != "":
                v[k] = ""
                changed = True
        elif n in BLOCK:
            if not (isinstance(x, dict) and not x):
                v[k] = {}
                changed = True
        elif n == "env":
            if not isinstance(x, dict):
                v[k] = {}
                changed = True
            else:
                for e in list(x):
                    if isinstance(x[e], (str, dict, list)) and x[e] != "":
                        x[e] = ""
                        changed = True
        else:
            changed = redact(x) or changed
    return changed


def machine(v):
    if isinstance(v, list):
        return any(machine(x) for x in v)
    if not isinstance(v, dict):
        return False
    for k, x in v.items():
        n = norm(k)
        if n in SECRET or n in BLOCK:
            return True
        if n == "env":
            if not isinstance(x, dict):
                return True
            if any(isinstance(e, (str, dict, list)) for e in x.values()):
                return True
        if machine(x):
            return True
    return False


def merge(snap, live):
    if isinstance(snap, dict) and isinstance(live, dict):
        for k, x in live.items():
            n = norm(k)
            if n in SECRET or n in BLOCK or (n == "env" and not isinstance(x, dict)):
                snap[k] = x
            elif n == "env":
                if not isinstance(snap.get(k), dict):
                    snap[k] = {}
                for e, ev in x.items():
                    if e not in snap[k] or isinstance(ev, str):
                        snap[k][e] = ev
            elif k in snap:
                snap[k] = merge(snap[k], x)
            elif machine(x):
                snap[k] = x
        return snap
    if isinstance(snap, list) and isinstance(live, list):
        return live if machine(snap) or machine(live) else snap
    return live if machine(live) else snap


def run(case):
    try:
        if case[0] == "redact":
            doc = decode(case[1])
            return encode(doc) if redact(doc) else case[1]
        return encode(merge(decode(case[1]), decode(case[2])))
    except ValueError:
        return None


print(json.dumps([run(json.loads(line)) for line in sys.stdin if line.strip()]))
