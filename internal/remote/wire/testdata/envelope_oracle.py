#!/usr/bin/python3
# An independent sealer and opener of the event envelopes (signed versions 2 and 3, legacy
# version 1), written from their record tables and algorithms and from the version 2 key wrap,
# with python3-cbor2 (canonical encoding), python3-nacl (XChaCha20-Poly1305, Ed25519, X25519),
# python3-cryptography (AES-256-GCM, HKDF-SHA256), zlib/gzip and python3-zstandard.
#
# Reads one JSON request on standard input and writes one JSON answer on standard output. Byte
# values travel as lower-case hex in members ending in "_hex".
#   {"op": "seal", "version": 2|3, ...}    seals an event (or a retained clear) for a roster
#   {"op": "open", "version": 2|3, ...}    opens and checks an envelope
#   {"op": "seal1", ...}, {"op": "open1", ...}   the same for version 1
# An answer is {"ok": true, ...} or {"ok": false, "error": "<which check failed>"}.
import base64
import calendar
import gzip
import hashlib
import io
import json
import os
import re
import sys

import cbor2
import nacl.bindings
import nacl.public
import nacl.signing
import zstandard
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

MAX_ENVELOPE = 64 << 20
MAX_BODY = 256 << 20
ZERO32 = bytes(32)
DOMAINS = {
    2: ("torvelin/event-envelope/v2", "torvelin/event-signature/v2"),
    3: ("torvelin.envelope.v3", "torvelin.envelope.v3.sig"),
}
EVIDENCE_DOMAIN = "torvelin/inbound-authenticated-header-evidence/v1"
HEADER_BYTES = ("rosterHash", "accessSetHash", "securityBarrierId", "treeHeadDigest", "eventSalt")
ENVELOPE_KEYS = ["version", "algorithm", "bodyEncoding", "header", "bodyNonce", "bodyCiphertext",
                 "wrappedKeys", "signerDeviceId", "signerKeyId", "signature"]


class Refused(Exception):
    pass


def h(b):
    return bytes.fromhex(b)


def sha(data):
    return hashlib.sha256(data).digest()


def cbor(obj):
    return cbor2.dumps(obj, canonical=True)


# ---- Version 2 key wrap ----------------------------------------------------------------------

def wrap_context(digest, rtype, rid, wrap_key_id):
    return cbor(["torvelin/wrap-context/v2", digest, rtype, rid, wrap_key_id])


def wrap_key_v2(shared, eph_public, recipient_public, context):
    salt = sha(b"torvelin/wrap-salt/v2" + eph_public + recipient_public)
    info = b"torvelin/wrap-key/v2" + sha(context)
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(shared)


def wrap_v2(content_key, rtype, rid, recipient_public, digest, wrap_key_id):
    context = wrap_context(digest, rtype, rid, wrap_key_id)
    eph = nacl.public.PrivateKey.generate()
    eph_public = bytes(eph.public_key)
    shared = nacl.bindings.crypto_scalarmult(bytes(eph), recipient_public)
    kek = wrap_key_v2(shared, eph_public, recipient_public, context)
    nonce = os.urandom(24)
    ct = nacl.bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(content_key, context, nonce, kek)
    return {"recipientType": rtype, "recipientId": rid, "wrapKeyId": wrap_key_id,
            "ephemeralPublic": eph_public, "nonce": nonce, "ciphertext": ct}


def unwrap_v2(entry, private, digest):
    if len(entry["ciphertext"]) != 48:
        raise Refused("wrapped key length")
    context = wrap_context(digest, entry["recipientType"], entry["recipientId"], entry["wrapKeyId"])
    own_public = nacl.bindings.crypto_scalarmult_base(private)
    shared = nacl.bindings.crypto_scalarmult(private, entry["ephemeralPublic"])
    if shared == ZERO32:
        raise Refused("zero shared secret")
    kek = wrap_key_v2(shared, entry["ephemeralPublic"], own_public, context)
    return nacl.bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(
        entry["ciphertext"], context, entry["nonce"], kek)


# ---- Event metadata --------------------------------------------------------------------------

def unix_nano(text):
    m = re.fullmatch(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?"
                     r"(Z|[+-]\d\d:\d\d)", text)
    if not m:
        raise Refused("timestamp " + text)
    y, mo, d, hh, mi, ss = (int(m.group(i)) for i in range(1, 7))
    frac = int((m.group(7) or "0").ljust(9, "0"))
    secs = calendar.timegm((y, mo, d, hh, mi, ss))
    zone = m.group(8)
    if zone != "Z":
        sign = 1 if zone[0] == "+" else -1
        secs -= sign * (int(zone[1:3]) * 3600 + int(zone[4:6]) * 60)
    return secs * 1_000_000_000 + frac


def normalize_branch(name):
    if name == "main":
        return "main"
    out = re.sub(r"[ \-./_]+", "-", name.lower())
    out = re.sub(r"[^a-z0-9-]", "", out).rstrip("-")[:64]
    if not re.fullmatch(r"[a-z0-9][a-z0-9-]{0,63}", out):
        raise Refused("branch name")
    return out


def canonical_of(ev):
    prov = ev.get("provenance") or {}
    return {"artifactId": ev["artifactId"], "eventId": ev["eventId"],
            "parentHash": ev["parentHash"], "branch": ev.get("branch", ""),
            "eventType": ev["type"], "timestampUnixNano": unix_nano(ev["timestamp"]),
            "provenanceDevice": prov.get("deviceId", ""),
            "provenanceSourceAgent": prov.get("sourceAgent", ""), "eventHash": ev["hash"],
            "alignedHead": ev.get("alignedHead", ""),
            "alignedEventId": ev.get("alignedEventId", "")}


def event_hash(event_json):
    # The event's JSON as the store writes it, with its hash emptied.
    ev = json.loads(event_json)
    text = event_json.replace('"hash":' + json.dumps(ev["hash"]), '"hash":""', 1)
    return hashlib.sha256(text.encode()).hexdigest()


# ---- Signed envelopes ------------------------------------------------------------------------

def header_aad(version, env):
    return cbor([DOMAINS[version][0], env["version"], env["algorithm"], env["header"],
                 env["bodyEncoding"], env["signerDeviceId"], env["signerKeyId"]])


def signature_input(version, aad, env):
    return cbor([DOMAINS[version][1], aad, env["bodyNonce"], sha(env["bodyCiphertext"] or b""),
                 env["wrappedKeys"]])


def wrap_sort_key(e):
    return (e["recipientType"].encode(), e["recipientId"].encode(), e["wrapKeyId"])


def new_header(req, ev):
    r = req["roster"]
    ns = req.get("namespace_key")
    header = {
        "purpose": "event",
        "routing": {"namespaceId": req.get("namespace_id", ""),
                    "branchId": normalize_branch(ev.get("branch") or "main"),
                    "artifactId": ev["artifactId"], "wireEventId": req["wire_event_id"],
                    "parentHash": ev["parentHash"], "kind": req["kind"], "eventType": ev["type"],
                    "timestampUnixNano": unix_nano(ev["timestamp"]),
                    "sequence": req["sequence"], "originDevice": ev["provenance"]["deviceId"],
                    "sourceAgent": ev["provenance"]["sourceAgent"], "lane": req["lane"],
                    "clear": False},
        "canonical": canonical_of(ev),
        "rosterEpoch": r["epoch"], "rosterHash": h(r["hash_hex"]),
        "accessGeneration": r["access_generation"],
        "accessSetHash": h(r["access_set_hash_hex"]),
        "securityBarrierId": h(req["barrier_hex"]), "treeHeadDigest": h(req["tree_head_hex"]),
        "keyMode": "namespace-key-v1" if ns else "recipient-wrap-v2",
        "keyVersion": ns["version"] if ns else 0, "eventSalt": ZERO32,
    }
    if req.get("retained_clear"):
        header["purpose"] = "retained-clear"
        header["routing"]["clear"] = True
        header["canonical"] = {k: (0 if k == "timestampUnixNano" else "")
                               for k in header["canonical"]}
    return header


def compress(body, version, lane):
    if len(body) <= 4096:
        return body, "raw"
    if version == 2:
        out = gzip.compress(body, compresslevel=9 if lane == "retained" else 6, mtime=0)
        name = "gzip"
    else:
        out = zstandard.ZstdCompressor(level=9 if lane == "retained" else 3).compress(body)
        name = "zstd"
    return (out, name) if len(out) < len(body) else (body, "raw")


def to_json(env):
    out = {k: env[k] for k in ("version", "algorithm", "bodyEncoding")}
    out["header"] = {k: (list(v) if k in HEADER_BYTES else v) for k, v in env["header"].items()}
    out["bodyNonce"] = list(env["bodyNonce"])
    ct = env["bodyCiphertext"]
    out["bodyCiphertext"] = None if ct is None else base64.b64encode(ct).decode()
    out["wrappedKeys"] = None if env["wrappedKeys"] is None else [
        {"recipientType": e["recipientType"], "recipientId": e["recipientId"],
         "wrapKeyId": list(e["wrapKeyId"]), "ephemeralPublic": list(e["ephemeralPublic"]),
         "nonce": list(e["nonce"]), "ciphertext": base64.b64encode(e["ciphertext"]).decode()}
        for e in env["wrappedKeys"]]
    out["signerDeviceId"] = env["signerDeviceId"]
    out["signerKeyId"] = list(env["signerKeyId"])
    out["signature"] = list(env["signature"])
    return out


def seal(req):
    version = req["version"]
    ev_json = req["event_json"]
    ev = json.loads(ev_json)
    r = req["roster"]
    ns = req.get("namespace_key")
    header = new_header(req, ev)
    clear = bool(req.get("retained_clear"))
    env = {"version": version, "algorithm": "ed25519" if clear else "xchacha20poly1305+ed25519",
           "bodyEncoding": "", "header": header, "bodyNonce": bytes(24), "bodyCiphertext": None,
           "wrappedKeys": None, "signerDeviceId": header["routing"]["originDevice"],
           "signerKeyId": h(req["signing_key_id_hex"])}
    if not clear:
        body = '{"event":' + ev_json + ',"envScope":' + json.dumps(req["scope"])
        if req.get("project"):
            body += ',"envProject":' + json.dumps(req["project"], separators=(",", ":"))
        body = (body + "}").encode()
        body, env["bodyEncoding"] = compress(body, version, req["lane"])
        env["bodyNonce"] = os.urandom(24)
        aad = header_aad(version, env)
        if ns:
            key = h(ns["key_hex"])
        else:
            key = os.urandom(32)
            wraps = [wrap_v2(key, "device", d["device_id"], h(d["wrap_public_hex"]), sha(aad),
                             h(d["wrap_key_id_hex"])) for d in r["devices"]]
            wraps.append(wrap_v2(key, "recovery", "account-recovery",
                                 h(r["recovery_wrap_public_hex"]), sha(aad),
                                 h(r["recovery_wrap_key_id_hex"])))
            env["wrappedKeys"] = sorted(wraps, key=wrap_sort_key)
        env["bodyCiphertext"] = nacl.bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(
            body, aad, env["bodyNonce"], key)
    aad = header_aad(version, env)
    signer = nacl.signing.SigningKey(h(req["signing_seed_hex"]))
    env["signature"] = signer.sign(signature_input(version, aad, env)).signature
    if version == 2:
        data = json.dumps(to_json(env), separators=(",", ":")).encode()
    else:
        wire = {k: v for k, v in env.items()
                if k not in ("bodyEncoding", "bodyCiphertext", "wrappedKeys") or v}
        data = cbor(wire)
    return {"envelope_hex": data.hex()}


def from_json(data):
    doc = json.loads(data)
    if set(doc) - set(ENVELOPE_KEYS):
        raise Refused("unknown envelope key")
    env = {k: doc.get(k) for k in ENVELOPE_KEYS}
    hd = env["header"]
    for k in HEADER_BYTES:
        hd[k] = bytes(hd[k])
    for k in ("bodyNonce", "signerKeyId", "signature"):
        env[k] = bytes(env[k])
    if env["bodyCiphertext"] is not None:
        env["bodyCiphertext"] = base64.b64decode(env["bodyCiphertext"])
    for e in env["wrappedKeys"] or []:
        for k in ("wrapKeyId", "ephemeralPublic", "nonce"):
            e[k] = bytes(e[k])
        e["ciphertext"] = base64.b64decode(e["ciphertext"])
    return env


def from_cbor(data):
    doc = cbor2.loads(data)
    # Deterministic: every map's keys in bytewise order of their encoding, shortest heads.
    if cbor(doc) != data:
        raise Refused("not deterministic CBOR")
    if set(doc) - set(ENVELOPE_KEYS):
        raise Refused("unknown envelope key")
    env = {k: doc.get(k) for k in ENVELOPE_KEYS}
    env["bodyEncoding"] = env["bodyEncoding"] or ""
    return env


def inflate(body, encoding):
    if encoding == "raw":
        return body
    if encoding == "gzip":
        out = gzip.GzipFile(fileobj=io.BytesIO(body)).read(MAX_BODY + 1)
    elif encoding == "zstd":
        reader = zstandard.ZstdDecompressor(max_window_size=1 << 28).stream_reader(
            io.BytesIO(body), read_across_frames=True)
        out = reader.read(MAX_BODY + 1)
    else:
        raise Refused("body encoding")
    if len(out) > MAX_BODY:
        raise Refused("inflated body too large")
    return out


def check_form(version, env, r, recipient_mode):
    hd = env["header"]
    rt = hd["routing"]
    wraps = env["wrappedKeys"] or []
    if env["algorithm"] == "ed25519" and hd["purpose"] == "retained-clear":
        empty = all(not v for v in hd["canonical"].values())
        if (env["bodyEncoding"] or env["bodyCiphertext"] or env["bodyNonce"] != bytes(24) or wraps
                or not rt["clear"] or rt["lane"] != "retained" or not empty):
            raise Refused("retained clear form")
        return True
    if env["algorithm"] != "xchacha20poly1305+ed25519" or hd["purpose"] != "event":
        raise Refused("form")
    if env["bodyEncoding"] not in (("raw", "gzip", "zstd") if version == 3 else ("raw", "gzip")):
        raise Refused("body encoding")
    if recipient_mode:
        ok = len(wraps) == len(r["devices"]) + 1
        for i, e in enumerate(wraps):
            ok = ok and e["recipientType"] in ("device", "recovery") and e["recipientId"] != ""
            ok = ok and e["wrapKeyId"] != ZERO32 and len(e["ciphertext"]) == 48
            ok = ok and (i == 0 or wrap_sort_key(wraps[i - 1]) < wrap_sort_key(e))
        if not ok:
            raise Refused("wrapped keys not canonical")
    elif wraps:
        raise Refused("wrapped keys in namespace mode")
    return False


def body_key(req, env, aad, ns_mode):
    hd = env["header"]
    rt = hd["routing"]
    r = req["roster"]
    if ns_mode:
        ns = req.get("namespace_key")
        if (not ns or ns["namespace_id"] != rt["namespaceId"] or ns["version"] != hd["keyVersion"]
                or ns["access_generation"] != hd["accessGeneration"]
                or h(ns["access_set_hash_hex"]) != hd["accessSetHash"]
                or ns["issued_roster_epoch"] != hd["rosterEpoch"]
                or h(ns["issued_roster_hash_hex"]) != hd["rosterHash"]):
            raise Refused("stale namespace key")
        return h(ns["key_hex"])
    expected = {("recovery", "account-recovery"): h(r["recovery_wrap_key_id_hex"])}
    for d in r["devices"]:
        expected[("device", d["device_id"])] = h(d["wrap_key_id_hex"])
    mine = None
    for e in env["wrappedKeys"]:
        who = (e["recipientType"], e["recipientId"])
        if expected.pop(who, None) != e["wrapKeyId"]:
            raise Refused("unexpected recipient")
        if who == ("device", req["device_id"]):
            mine = e
    if mine is None or expected:
        raise Refused("not addressed")
    return unwrap_v2(mine, h(req["wrap_private_hex"]), sha(aad))


def open_signed(req):
    version = req["version"]
    data = h(req["envelope_hex"])
    if not data or len(data) > MAX_ENVELOPE:
        raise Refused("size")
    env = from_json(data) if version == 2 else from_cbor(data)
    r = req["roster"]
    hd = env["header"]
    rt = hd["routing"]
    recipient_mode = hd["keyMode"] == "recipient-wrap-v2" and hd["keyVersion"] == 0
    ns_mode = (hd["keyMode"] == "namespace-key-v1" and hd["keyVersion"] >= 1
               and rt["namespaceId"] != "")
    if (env["version"] != version or hd["rosterEpoch"] != r["epoch"]
            or hd["rosterHash"] != h(r["hash_hex"])
            or hd["accessGeneration"] != r["access_generation"]
            or hd["accessSetHash"] != h(r["access_set_hash_hex"])
            or hd["securityBarrierId"] == ZERO32 or not (recipient_mode or ns_mode)
            or hd["eventSalt"] != ZERO32):
        raise Refused("header")
    clear = check_form(version, env, r, recipient_mode)
    signer = [d for d in r["devices"] if d["device_id"] == env["signerDeviceId"]
              and h(d["signing_key_id_hex"]) == env["signerKeyId"]]
    if not signer:
        raise Refused("signer not in roster")
    if not rt["originDevice"] or rt["originDevice"] != env["signerDeviceId"]:
        raise Refused("origin")
    aad = header_aad(version, env)
    verify = nacl.signing.VerifyKey(h(signer[0]["signing_public_hex"]))
    try:
        verify.verify(signature_input(version, aad, env), env["signature"])
    except Exception:
        raise Refused("signature")
    # Which form of the wrapped-key list the signature covers: an absent list and an empty one
    # sign differently.
    other = dict(env, wrappedKeys=[] if env["wrappedKeys"] is None else None)
    try:
        verify.verify(signature_input(version, aad, other), env["signature"])
        signed_as = "both"
    except Exception:
        signed_as = "null" if env["wrappedKeys"] is None else "list"
    answer = {"evidence_hex": sha(cbor([EVIDENCE_DOMAIN, aad])).hex(), "signed_wraps": signed_as,
              "wraps": [[e["recipientType"], e["recipientId"]] for e in env["wrappedKeys"] or []],
              "body_encoding": env["bodyEncoding"], "purpose": hd["purpose"]}
    if clear:
        return answer
    key = body_key(req, env, aad, ns_mode)
    body = nacl.bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(
        env["bodyCiphertext"], aad, env["bodyNonce"], key)
    body = inflate(body, env["bodyEncoding"]).decode()
    doc = json.loads(body)
    if set(doc) - {"event", "envScope", "envProject"}:
        raise Refused("unknown body key")
    # The event's own JSON text, as it stands inside the body.
    start = len('{"event":')
    if not body.startswith('{"event":'):
        raise Refused("body does not start with the event")
    ev_json = body[start:start + json.JSONDecoder().raw_decode(body[start:])[1]]
    ev = doc["event"]
    can = hd["canonical"]
    if (can != canonical_of(ev) or can["artifactId"] != rt["artifactId"]
            or can["parentHash"] != rt["parentHash"] or can["eventType"] != rt["eventType"]
            or can["timestampUnixNano"] != rt["timestampUnixNano"]
            or can["provenanceDevice"] != rt["originDevice"]
            or can["provenanceSourceAgent"] != rt["sourceAgent"]
            or rt["branchId"] != normalize_branch(ev.get("branch") or "main")
            or event_hash(ev_json) != ev["hash"] or ev["hash"] != can["eventHash"]):
        raise Refused("header does not match the event")
    answer.update({"event_json": ev_json, "scope": doc["envScope"],
                   "project": doc.get("envProject")})
    return answer


# ---- Version 1 -------------------------------------------------------------------------------

def v1_wrap_key(shared, eph_public, recipient_public):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=eph_public + recipient_public,
                info=b"torvelin/v1/wrap").derive(shared)


def seal1(req):
    ev_json = req["event_json"]
    extra = ""
    if req["scope"]:
        extra += ',"envScope":' + json.dumps(req["scope"])
    if req.get("project"):
        extra += ',"envProject":' + json.dumps(req["project"], separators=(",", ":"))
    body = (ev_json[:-1] + extra + "}").encode()
    enc = None
    if len(body) > 4096:
        z = gzip.compress(body, compresslevel=6, mtime=0)
        if len(z) < len(body):
            body, enc = z, "gzip"
    key = os.urandom(32)
    nonce = os.urandom(12)
    env = {"v": 1, "alg": "aesgcm256+x25519wrap", "nonce": base64.b64encode(nonce).decode(),
           "ct": base64.b64encode(AESGCM(key).encrypt(nonce, body, None)).decode(), "keys": []}
    for rcp in req["recipients"]:
        pub = h(rcp["pub_hex"])
        eph = nacl.public.PrivateKey.generate()
        eph_public = bytes(eph.public_key)
        shared = nacl.bindings.crypto_scalarmult(bytes(eph), pub)
        wnonce = os.urandom(12)
        ct = AESGCM(v1_wrap_key(shared, eph_public, pub)).encrypt(wnonce, key, eph_public)
        env["keys"].append({"device": rcp["device_id"],
                            "wrapped": base64.b64encode(eph_public + wnonce + ct).decode()})
    if enc:
        env["enc"] = enc
    return {"envelope_hex": json.dumps(env).encode().hex()}


def open1(req):
    env = json.loads(h(req["envelope_hex"]))
    if env.get("v") != 1 or env.get("alg") != "aesgcm256+x25519wrap":
        raise Refused("unsupported envelope")
    mine = [k for k in env["keys"] if k["device"] == req["device_id"]]
    if not mine:
        raise Refused("not addressed")
    wrapped = base64.b64decode(mine[0]["wrapped"])
    private = h(req["wrap_private_hex"])
    shared = nacl.bindings.crypto_scalarmult(private, wrapped[:32])
    own_public = nacl.bindings.crypto_scalarmult_base(private)
    key = AESGCM(v1_wrap_key(shared, wrapped[:32], own_public)).decrypt(
        wrapped[32:44], wrapped[44:], wrapped[:32])
    body = AESGCM(key).decrypt(base64.b64decode(env["nonce"]), base64.b64decode(env["ct"]), None)
    if env.get("enc") == "gzip":
        body = gzip.decompress(body)
    elif env.get("enc"):
        raise Refused("body encoding")
    doc = json.loads(body)
    return {"scope": doc.pop("envScope", ""), "project": doc.pop("envProject", None),
            "event": doc, "enc": env.get("enc", ""), "devices": [k["device"] for k in env["keys"]]}


def main():
    req = json.load(sys.stdin)
    ops = {"seal": seal, "open": open_signed, "seal1": seal1, "open1": open1}
    try:
        answer = ops[req["op"]](req)
        answer["ok"] = True
    except Refused as e:
        answer = {"ok": False, "error": str(e)}
    json.dump(answer, sys.stdout)


if __name__ == "__main__":
    main()
