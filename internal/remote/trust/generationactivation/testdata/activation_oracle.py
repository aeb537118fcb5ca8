#!/usr/bin/python3
"""An independent maker of activation records (python3-cbor2, python3-nacl, hashlib, json).

Written from the record tables, not from the C++ code:

  activation_oracle.py attest REQUEST
      REQUEST is JSON: {"statement": {...the journal's JSON form of a statement...},
      "seeds": [hex Ed25519 seeds of the endorsing authorities]}. Prints "name hex" lines: the
      canonical statement, its binding and endorsement-round digests, the signing preimage, each
      endorsement ("signature.<key id>"), the attestation blob, and two blobs that decode but are
      not canonical (another key order; a longer integer form).

  activation_oracle.py json FILE state|journal
      Reads the file, writes it again as the writer must (compact, keys in record order, < > &
      U+2028 U+2029 escaped) and prints "same" or "differs"; for a journal also recomputes the
      checksum ("checksum ok" or "checksum bad"), and prints "spaced <hex>": the same journal
      with white space added, which a reader must refuse.
"""

import hashlib
import json
import sys

import cbor2
import nacl.signing

# Journal (record member) names to wire keys, in the statement's table order.
FIELDS = [
    ("Version", "version", "int"),
    ("AccountID", "accountId", "text"),
    ("NamespaceID", "namespaceId", "text"),
    ("RosterScopeType", "rosterScopeType", "text"),
    ("RosterScopeID", "rosterScopeId", "text"),
    ("StreamEpoch", "streamEpoch", "text"),
    ("RosterEpoch", "rosterEpoch", "int"),
    ("RosterHash", "rosterHash", "bytes"),
    ("AuthorityEpoch", "authorityEpoch", "int"),
    ("AuthorityStateHash", "authorityStateHash", "bytes"),
    ("AccessGeneration", "accessGeneration", "int"),
    ("AccessSetHash", "accessSetHash", "bytes"),
    ("SecurityGeneration", "securityGeneration", "int"),
    ("SecurityBarrier", "securityBarrier", "bytes"),
    ("KeyMode", "keyMode", "text"),
    ("KeyVersion", "keyVersion", "int"),
    ("ServerObservedNamespaceKeyVersion", "serverObservedNamespaceKeyVersion", "int"),
    ("PreviousAuthorityDigest", "previousAuthorityDigest", "bytes"),
    ("IssuedAtUnix", "issuedAtUnix", "int"),
    ("NotAfterUnix", "notAfterUnix", "int"),
    ("Nonce", "nonce", "bytes"),
]

# The order in which the canonical encoding writes the statement's keys.
ENCODED_ORDER = [
    "nonce", "keyMode", "version", "accountId", "keyVersion", "rosterHash", "namespaceId",
    "rosterEpoch", "streamEpoch", "issuedAtUnix", "notAfterUnix", "accessSetHash",
    "rosterScopeId", "authorityEpoch", "rosterScopeType", "securityBarrier", "accessGeneration",
    "authorityStateHash", "securityGeneration", "previousAuthorityDigest",
    "serverObservedNamespaceKeyVersion",
]

ACTIVATION = "torvelin/durable-sync-generation-activation/v1"
BINDING = "torvelin/durable-sync-generation-activation-binding/v1"
ROUND = "torvelin/durable-sync-generation-activation-endorsement-round/v1"
JOURNAL_TAG = b"torvelin/generation-activation-endorsement-journal/v1"


def canonical(value):
    return cbor2.dumps(value, canonical=True)


def statement_of(journal_form):
    out = {}
    for member, key, kind in FIELDS:
        v = journal_form[member]
        out[key] = bytes(v) if kind == "bytes" else v
    return out


def attest(request_path):
    with open(request_path) as f:
        request = json.load(f)
    s = statement_of(request["statement"])
    encoded = canonical(s)
    order = list(cbor2.loads(encoded).keys())
    if order != ENCODED_ORDER:
        sys.exit("canonical key order differs: %s" % order)
    print("unsigned", encoded.hex())

    binding = dict(s, previousAuthorityDigest=bytes(32), issuedAtUnix=0, notAfterUnix=0,
                   nonce=bytes(32))
    print("binding", hashlib.sha256(canonical([BINDING, binding])).hexdigest())
    round_copy = dict(s, issuedAtUnix=0, notAfterUnix=0, nonce=bytes(32))
    print("round", hashlib.sha256(canonical([ROUND, round_copy])).hexdigest())

    preimage = canonical([ACTIVATION, s])
    print("preimage", preimage.hex())
    signed = []
    for seed in request["seeds"]:
        key = nacl.signing.SigningKey(bytes.fromhex(seed))
        key_id = hashlib.sha256(bytes(key.verify_key)).digest()
        signature = key.sign(preimage).signature
        print("signature.%s" % key_id.hex(), signature.hex())
        signed.append((key_id, signature))
    signed.sort()
    attestation = {
        "attestation": s,
        "signerKeyIds": [k for k, _ in signed],
        "signatures": [sig for _, sig in signed],
    }
    blob = canonical(attestation)
    if list(cbor2.loads(blob).keys()) != ["signatures", "attestation", "signerKeyIds"]:
        sys.exit("attestation key order differs")
    print("attestation", blob.hex())
    # The same attestation in the order of the table, and with the version in two bytes more.
    print("noncanonical.order", cbor2.dumps(attestation).hex())
    short_version = bytes([0x67]) + b"version" + bytes([0x01])
    if blob.count(short_version) != 1:
        sys.exit("version key not found once")
    long_version = bytes([0x67]) + b"version" + bytes([0x19, 0x00, 0x01])
    print("noncanonical.longint", blob.replace(short_version, long_version).hex())


def escape(text):
    # The writer's string escaping beyond json.dumps: HTML characters and the two separators.
    return (text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
            .replace("\u2028", "\\u2028").replace("\u2029", "\\u2029"))


def compact(value):
    return escape(json.dumps(value, separators=(",", ":"), ensure_ascii=False)).encode()


STATE_KEYS = ["version", "stream_epoch", "published_digest", "activated_binding_digest",
              "authority_digest", "authority_revision", "pending"]
PENDING_KEYS = ["binding_digest", "attestation_blob", "prepared_at"]
JOURNAL_KEYS = ["version", "binding", "unsigned", "endorsements", "checksum"]


def check_json(path, kind):
    with open(path, "rb") as f:
        data = f.read()
    value = json.loads(data)
    if kind == "state":
        keys = [k for k in STATE_KEYS if k in value]
        if list(value.keys()) != keys or ("pending" in value and
                                          list(value["pending"].keys()) != PENDING_KEYS):
            sys.exit("state keys out of order: %s" % list(value.keys()))
    else:
        if list(value.keys()) != JOURNAL_KEYS:
            sys.exit("journal keys out of order: %s" % list(value.keys()))
        if list(value["unsigned"].keys()) != [m for m, _, _ in FIELDS]:
            sys.exit("statement keys out of order")
    print("same" if compact(value) == data else "differs")
    if kind == "journal":
        zeroed = dict(value, checksum=[0] * 32)
        digest = hashlib.sha256(JOURNAL_TAG + b"\x00" + compact(zeroed)).digest()
        print("checksum", "ok" if list(digest) == value["checksum"] else "bad")
        spaced = escape(json.dumps(value, separators=(", ", ": "), ensure_ascii=False)).encode()
        print("spaced", spaced.hex())


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "attest":
        attest(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "json":
        check_json(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
