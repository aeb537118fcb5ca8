#!/usr/bin/python3
# An independent issuer of namespace key rotations and device transition plans, written from the
# record tables with python3-cbor2 (canonical encoding), python3-nacl (Ed25519, X25519 and
# XChaCha20-Poly1305), python3-cryptography (HKDF-SHA256) and hashlib. The trust chain under it
# comes from identity/testdata/chain_builder.py.
#
#   rotation_issuer.py issue [--now UNIX] [--step mixed|add|remove|replace] [--extra N]
#                            [--namespace UUID] [--chain N]
#                                            prints "name hex" lines: a namespace chain (anchor,
#                                            genesis roster of dev-a, dev-b, dev-c and dev-e,
#                                            authorities dev-a and dev-b, threshold 2), the next
#                                            roster (mixed, the default: dev-c removed, dev-d
#                                            added, dev-e's keys replaced; add, remove and replace
#                                            make one of these changes), a rotation statement from
#                                            key version 1 to 2, a key manifest led by dev-a that
#                                            wraps a random key for every device of the next roster
#                                            and the recovery key, and a
#                                            signed device transition plan as its JSON blob and in
#                                            canonical CBOR; with every private key a test needs.
#                                            --extra N adds devices dev-x000... to both rosters;
#                                            --namespace names another namespace than the default.
#                                            --chain N instead prints the anchor, the genesis
#                                            roster and "plan.json.1" ... "plan.json.N": N
#                                            successive plans of the namespace, plan k from roster
#                                            epoch and key version k to k + 1 (dev-x(k-1) leaves;
#                                            dev-a, dev-b, dev-c and dev-e stay, with their keys).
#   rotation_issuer.py record FILE          reads a namespace key record file and prints
#                                            "canonical 01|00" (it re-encodes to its own bytes)
#                                            and "digest 01|00" (its record digest recomputes).
import base64
import hashlib
import json
import os
import sys

import cbor2
import nacl.bindings
import nacl.public
import nacl.signing
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "identity", "testdata"))
import chain_builder as cb  # noqa: E402

NAMESPACE = "0190a5c4-7d2e-7b3a-9c1d-2e4f6a8b0c1d"
ZERO32 = bytes(32)
# A user ID that needs every kind of JSON escape of the plan blob.
USER = "user <1> & \"q\" \\ \t\x01\u2028\u2029\x7f\u00e9"


def enc(obj):
    return cbor2.dumps(obj, canonical=True)


def sha(data):
    return hashlib.sha256(data).digest()


# ---- The JSON form of a plan: keys per record, in the records' field order -------------------

JSON_KEYS = {
    "roster": [("Manifest", "manifest", "roster_body"), ("SignerKeyIDs", "signerKeyIds", None),
               ("Signatures", "signatures", None)],
    "roster_body": [("Version", "version", None), ("ScopeType", "scopeType", None),
                    ("ScopeID", "scopeId", None), ("Epoch", "epoch", None),
                    ("PreviousHash", "previousHash", None),
                    ("TrustAnchorHash", "trustAnchorHash", None),
                    ("AuthorityStateHash", "authorityStateHash", None),
                    ("AuthorityEpoch", "authorityEpoch", None),
                    ("AccessGeneration", "accessGeneration", None),
                    ("AccessSetHash", "accessSetHash", None), ("IssuedAtUnix", "issuedAtUnix", None),
                    ("NotAfterUnix", "notAfterUnix", None),
                    ("MinEnvelopeVersion", "minEnvelopeVersion", None),
                    ("Devices", "devices", "credential")],
    "credential": [("Certificate", "certificate", "certificate"),
                   ("IssuerKeyIDs", "issuerKeyIds", None),
                   ("IssuanceSignatures", "issuanceSignatures", None)],
    "certificate": [("Version", "version", None), ("AccountID", "accountId", None),
                    ("UserID", "userId", None), ("DeviceID", "deviceId", None),
                    ("KeyEpoch", "keyEpoch", None), ("SigningKeyID", "signingKeyId", None),
                    ("SigningPublicKey", "signingPublicKey", None),
                    ("WrapKeyID", "wrapKeyId", None), ("WrapPublicKey", "wrapPublicKey", None),
                    ("EnvelopeVersions", "envelopeVersions", None),
                    ("NotBeforeUnix", "notBeforeUnix", None), ("NotAfterUnix", "notAfterUnix", None),
                    ("IssuanceMode", "issuanceMode", None),
                    ("IssuedUnderAuthorityEpoch", "issuedUnderAuthorityEpoch", None),
                    ("JoinNonce", "joinNonce", None),
                    ("EnrollmentContextHash", "enrollmentContextHash", None),
                    ("ApproverDeviceID", "approverDeviceId", None),
                    ("ApproverSigningKeyID", "approverSigningKeyId", None),
                    ("CandidateProof", "candidateProof", None),
                    ("ApproverProof", "approverProof", None),
                    ("IssuingAuthorityStateHash", "issuingAuthorityStateHash", None)],
    "statement": [("Statement", "statement", "statement_body"),
                  ("SignerKeyIDs", "signerKeyIds", None), ("Signatures", "signatures", None)],
    "statement_body": [(k[0].upper() + k[1:].replace("Ids", "IDs").replace("Id", "ID"), k, None)
                       for k in ("version", "namespaceId", "previousVersion", "newVersion",
                                 "previousRosterHash", "newRosterEpoch", "newRosterHash",
                                 "previousAccessGeneration", "previousAccessSetHash",
                                 "newAccessGeneration", "newAccessSetHash",
                                 "rosterTransitionHash", "authorityStateHash", "authorityEpoch",
                                 "removedDeviceIds", "addedDeviceIds", "changedDeviceIds",
                                 "issuedAtUnix", "expiresAtUnix", "nonce")],
    "manifest": [("Manifest", "manifest", "manifest_body"), ("Signature", "signature", None)],
    "manifest_body": [("Version", "version", None), ("StatementHash", "statementHash", None),
                      ("NamespaceID", "namespaceId", None), ("KeyVersion", "keyVersion", None),
                      ("AccessGeneration", "accessGeneration", None),
                      ("AccessSetHash", "accessSetHash", None),
                      ("IssuedRosterEpoch", "issuedRosterEpoch", None),
                      ("IssuedRosterHash", "issuedRosterHash", None),
                      ("AuthorityStateHash", "authorityStateHash", None),
                      ("LeaderDeviceID", "leaderDeviceId", None),
                      ("LeaderSigningKeyID", "leaderSigningKeyId", None),
                      ("Wrapped", "wrapped", "entry")],
    "entry": [("RecipientType", "recipientType", None), ("RecipientID", "recipientId", None),
              ("RecipientWrapKeyID", "recipientWrapKeyId", None),
              ("Wrapped", "wrapped", "wrapped_key")],
    "wrapped_key": [("EphemeralPublic", "ephemeralPublic", None), ("Nonce", "nonce", None),
                    ("Ciphertext", "ciphertext", None)],
    "epoch": [(k, k, None) for k in ("version", "scopeType", "scopeId", "rosterHash",
                                     "accessGeneration", "accessSetHash", "barrierId",
                                     "treeHeadDigest", "keyMode", "keyVersion",
                                     "coordinatorGeneration")],
    "plan": [("version", "version", None), ("namespaceId", "namespaceId", None),
             ("previousRosterHash", "previousRosterHash", None),
             ("currentSecurityEpoch", "currentSecurityEpoch", "epoch"),
             ("nextRoster", "nextRoster", "roster"), ("statement", "statement", "statement"),
             ("keyManifest", "keyManifest", "manifest"),
             ("authorizedAtUnix", "authorizedAtUnix", None),
             ("securityEpoch", "securityEpoch", "epoch"),
             ("rescanObligationId", "rescanObligationId", None),
             ("stagedPackageHash", "stagedPackageHash", None),
             ("signerKeyIds", "signerKeyIds", None), ("signatures", "signatures", None),
             ("checksum", "checksum", None)],
}


def to_json(value, kind, key=None):
    """The plan's JSON value of a record dict (kind names its key table) or a plain value."""
    if kind is not None:
        if isinstance(value, list):
            return [to_json(v, kind) for v in value]
        return {name: to_json(value[k], sub, k) for name, k, sub in JSON_KEYS[kind]}
    if isinstance(value, bytes):
        if key == "ciphertext":  # the one variable-length byte string
            return base64.b64encode(value).decode()
        return list(value)
    if isinstance(value, list):
        return [to_json(v, None, key) for v in value]
    return value


def plan_json(plan):
    text = json.dumps(to_json(plan, "plan"), ensure_ascii=False, separators=(",", ":"))
    # json.dumps already writes \" \\ \b \f \n \r \t and \u00xx for other controls; the HTML
    # characters and the two separators are escaped here (they occur only inside strings).
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    return text.encode()


# ---- Rotation records --------------------------------------------------------------------------

def wrap_key(key, recipient_public, context):
    eph = nacl.public.PrivateKey.generate()
    eph_public = bytes(eph.public_key)
    shared = nacl.bindings.crypto_scalarmult(bytes(eph), recipient_public)
    aad = enc(["torvelin/namespace-key-wrap-context/v2", context])
    salt = sha(b"torvelin/namespace-key-wrap-salt/v2" + eph_public + recipient_public)
    info = b"torvelin/namespace-key-wrap/v2" + sha(aad)
    kek = HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(shared)
    nonce = os.urandom(24)
    ct = nacl.bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(key, aad, nonce, kek)
    return {"ephemeralPublic": eph_public, "nonce": nonce, "ciphertext": ct}


def device_map(r):
    return {c["certificate"]["deviceId"]: c["certificate"] for c in r["manifest"]["devices"] or []}


def access_diff(previous, nxt):
    before, after = device_map(previous), device_map(nxt)
    fields = ("keyEpoch", "signingKeyId", "signingPublicKey", "wrapKeyId", "wrapPublicKey")
    removed = sorted((d for d in before if d not in after), key=str.encode)
    added = sorted((d for d in after if d not in before), key=str.encode)
    changed = sorted((d for d in before if d in after and
                      any(before[d][f] != after[d][f] for f in fields)), key=str.encode)
    return removed or None, added or None, changed or None


# The steps from the genesis roster of dev-a, dev-b, dev-c and dev-e: devices that join (dev-d
# new, dev-e#2 the replaced key of dev-e) and devices kept.
STEPS = {
    "mixed": (("dev-d", "dev-e#2"), ("dev-a", "dev-b")),
    "add": (("dev-d",), ("dev-a", "dev-b", "dev-c", "dev-e")),
    "remove": ((), ("dev-a", "dev-b", "dev-e")),
    "replace": (("dev-e#2",), ("dev-a", "dev-b", "dev-c")),
}


def rotate(env, previous, nxt, version, current_epoch, issued, authorized, nonce):
    """The records of one rotation from roster previous to nxt, key version version to
    version + 1, from the security epoch current_epoch: statement (issued at issued), key manifest
    led by dev-a, and the plan authorized at authorized."""
    a, b, state = env["a"], env["b"], env["state"]
    p_body, n_body = previous["manifest"], nxt["manifest"]
    h1, h2 = cb.roster_hash(previous), cb.roster_hash(nxt)
    new_version = version + 1
    transition = cb.digest("torvelin/roster-transition-binding/v1", {
        "namespaceId": NAMESPACE, "previousEpoch": p_body["epoch"], "previousRosterHash": h1,
        "newEpoch": n_body["epoch"], "newRosterHash": h2, "authorityStateHash": state})
    removed, added, changed = access_diff(previous, nxt)
    body = {
        "version": 1, "namespaceId": NAMESPACE, "previousVersion": version,
        "newVersion": new_version, "previousRosterHash": h1, "newRosterEpoch": n_body["epoch"],
        "newRosterHash": h2, "previousAccessGeneration": p_body["accessGeneration"],
        "previousAccessSetHash": p_body["accessSetHash"],
        "newAccessGeneration": n_body["accessGeneration"],
        "newAccessSetHash": n_body["accessSetHash"], "rosterTransitionHash": transition,
        "authorityStateHash": state, "authorityEpoch": 1, "removedDeviceIds": removed,
        "addedDeviceIds": added, "changedDeviceIds": changed, "issuedAtUnix": issued,
        "expiresAtUnix": issued + 86400, "nonce": nonce,
    }
    ids, sigs = cb.threshold_sign([a, b], "torvelin/namespace-rotation-statement/v1", body)
    statement = {"statement": body, "signerKeyIds": ids, "signatures": sigs}
    statement_hash = cb.digest("torvelin/namespace-rotation-statement-hash/v1", statement)

    key = os.urandom(32)
    recovery_public = env["recovery_public"]
    recipients = [("device", x["certificate"]["deviceId"], x["certificate"]["wrapKeyId"],
                   x["certificate"]["wrapPublicKey"]) for x in n_body["devices"]]
    recipients.append(("recovery", "account-recovery", sha(recovery_public), recovery_public))
    recipients.sort(key=lambda r: r[0].encode() + b"\0" + r[1].encode())
    entries = []
    for rtype, rid, wrap_id, wrap_public in recipients:
        context = {"namespaceId": NAMESPACE, "keyVersion": new_version,
                   "statementHash": statement_hash, "recipientType": rtype, "recipientId": rid,
                   "recipientWrapKeyId": wrap_id, "accessGeneration": n_body["accessGeneration"],
                   "accessSetHash": n_body["accessSetHash"]}
        entries.append({"recipientType": rtype, "recipientId": rid, "recipientWrapKeyId": wrap_id,
                        "wrapped": wrap_key(key, wrap_public, context)})
    m_body = {
        "version": 1, "statementHash": statement_hash, "namespaceId": NAMESPACE,
        "keyVersion": new_version, "accessGeneration": n_body["accessGeneration"],
        "accessSetHash": n_body["accessSetHash"], "issuedRosterEpoch": n_body["epoch"],
        "issuedRosterHash": h2, "authorityStateHash": state, "leaderDeviceId": a.id,
        "leaderSigningKeyId": a.signing_key_id, "wrapped": entries,
    }
    manifest = {"manifest": m_body,
                "signature": cb.sign(a.signing, "torvelin/namespace-key-manifest/v1", m_body)}
    manifest_hash = cb.digest("torvelin/namespace-key-manifest-hash/v1", manifest)

    staged = cb.digest("torvelin/device-rekey-staged-package/v1", NAMESPACE, h1, nxt, statement,
                       manifest, authorized)
    barrier = cb.digest("torvelin/security-epoch-barrier/v1", {
        "scopeId": NAMESPACE, "previousBarrierId": current_epoch["barrierId"],
        "currentAccessGeneration": current_epoch["accessGeneration"],
        "currentAccessSetHash": current_epoch["accessSetHash"],
        "nextAccessGeneration": n_body["accessGeneration"],
        "nextAccessSetHash": n_body["accessSetHash"], "nextKeyMode": "namespace-key-v1",
        "nextKeyVersion": new_version, "nextKeyManifestHash": manifest_hash,
        "stagedPackageHash": staged})
    next_epoch = dict(current_epoch, rosterHash=h2, accessGeneration=n_body["accessGeneration"],
                      accessSetHash=n_body["accessSetHash"], barrierId=barrier,
                      keyVersion=new_version,
                      coordinatorGeneration=current_epoch["coordinatorGeneration"] + 1)
    rescan = cb.digest("torvelin/rekey-rescan-obligation/v1", h2, manifest_hash, barrier)
    plan = {
        "version": 1, "namespaceId": NAMESPACE, "previousRosterHash": h1,
        "currentSecurityEpoch": current_epoch, "nextRoster": nxt, "statement": statement,
        "keyManifest": manifest, "authorizedAtUnix": authorized, "securityEpoch": next_epoch,
        "rescanObligationId": rescan, "stagedPackageHash": staged, "signerKeyIds": None,
        "signatures": None, "checksum": ZERO32,
    }
    plan["signerKeyIds"], plan["signatures"] = cb.threshold_sign(
        [a, b], "torvelin/device-rekey-transition-plan-signature/v1", plan)
    checksum = sha(b"torvelin/device-rekey-transition-plan/v1\0" + plan_json(plan))
    plan["checksum"] = checksum
    return {"statement": statement, "manifest": manifest, "statement_hash": statement_hash,
            "manifest_hash": manifest_hash, "roster_transition_hash": transition, "key": key,
            "plan": plan, "barrier_id": barrier, "staged_package_hash": staged,
            "rescan_obligation_id": rescan, "checksum": checksum, "next_epoch": next_epoch}


def genesis_epoch(genesis):
    """The security epoch of a scope at its genesis roster, key version 1."""
    body = genesis["manifest"]
    return {
        "version": 1, "scopeType": "namespace", "scopeId": NAMESPACE,
        "rosterHash": cb.roster_hash(genesis), "accessGeneration": body["accessGeneration"],
        "accessSetHash": body["accessSetHash"], "barrierId": sha(b"genesis-barrier"),
        "treeHeadDigest": sha(b"tree-head"), "keyMode": "namespace-key-v1", "keyVersion": 1,
        "coordinatorGeneration": 3,
    }


def account_env(now, extra):
    """The account, its devices and a genesis roster of dev-a, dev-b, dev-c and dev-e (and extra
    devices dev-x000...), issued 20000 s before now."""
    root = nacl.signing.SigningKey(sha(b"recovery-root"))
    recovery_wrap = nacl.public.PrivateKey(sha(b"recovery-wrap"))
    account = "acct-7f3e"
    a, b, c = cb.Device("dev-a", "a"), cb.Device("dev-b", "b"), cb.Device("dev-c", "c")
    d, e, e2 = cb.Device("dev-d", "d"), cb.Device("dev-e", "e"), cb.Device("dev-e", "e#2")
    g = now - 20000
    anchor = cb.trust_anchor(root, bytes(recovery_wrap.public_key), account, "scope-personal-1",
                             "https://relay.example.test", sha(b"salt")[:16], [a, b], 2)
    a_hash, state = cb.anchor_hash(anchor), cb.genesis_state_hash(anchor)

    def genesis_credential(dev):
        return cb.credential(dev, account, USER, 1, g - 100, "recovery", 1, state,
                             sha(b"join:" + dev.id.encode()), a_hash, [a, b])

    # Further devices in the rosters, to make them large (or to leave one by one).
    others = [cb.Device("dev-x%03d" % i, "x%d" % i) for i in range(extra)]
    genesis = cb.roster("namespace", NAMESPACE, 1, ZERO32, a_hash, state, 1, 1, g,
                        g + cb.ROSTER_SECONDS,
                        [genesis_credential(x) for x in [a, b, c, e] + others], [a, b])
    return {"root": root, "recovery_wrap": recovery_wrap,
            "recovery_public": bytes(recovery_wrap.public_key), "account": account, "a": a,
            "b": b, "c": c, "d": d, "e": e, "e2": e2, "g": g, "anchor": anchor,
            "a_hash": a_hash, "state": state, "genesis": genesis}


def common_fields(env):
    return {"anchor": enc(env["anchor"]), "roster.previous": enc(env["genesis"]),
            "recovery_root_public": bytes(env["root"].verify_key),
            "wrap_private.recovery": bytes(env["recovery_wrap"])}


def issue(now, step, extra=0):
    env = account_env(now, extra)
    a, b, d, e2, g = env["a"], env["b"], env["d"], env["e2"], env["g"]
    account, a_hash, state, genesis = env["account"], env["a_hash"], env["state"], env["genesis"]
    h1 = cb.roster_hash(genesis)
    joining, kept_ids = STEPS[step]
    paired = [cb.credential(dev, account, USER, epoch, g + 900, "pairing", 1, state,
                            sha(b"join:" + label), sha(b"pairing-context:" + label), [a, b],
                            approver=a, approver_roster_hash=h1)
              for dev, epoch, label in ((d, 1, b"dev-d"), (e2, 2, b"dev-e#2"))
              if label.decode() in joining]
    kept = [x for x in genesis["manifest"]["devices"]
            if x["certificate"]["deviceId"] in kept_ids or
            x["certificate"]["deviceId"].startswith("dev-x")]
    nxt = cb.roster("namespace", NAMESPACE, 2, h1, a_hash, state, 1, 2, g + 1000,
                    g + 1000 + cb.ROSTER_SECONDS, kept + paired, [a, b])
    r = rotate(env, genesis, nxt, 1, genesis_epoch(genesis), g + 1100, g + 1200,
               sha(b"rotation-nonce"))
    out = common_fields(env)
    out.update({
        "roster.next": enc(nxt), "roster_hash.previous": h1,
        "roster_hash.next": cb.roster_hash(nxt),
        "statement": enc(r["statement"]), "manifest": enc(r["manifest"]),
        "namespace_key": r["key"], "plan.json": plan_json(r["plan"]), "plan.cbor": enc(r["plan"]),
    })
    for name in ("statement_hash", "manifest_hash", "roster_transition_hash", "barrier_id",
                 "staged_package_hash", "rescan_obligation_id", "checksum"):
        out[name] = r[name]
    for dev in (a, b, env["c"], d, env["e"], e2):
        name = dev.id + ("#2" if dev is e2 else "")
        out["seed." + name] = dev.seed
    current = device_map(nxt)
    for dev, label in ((a, b"a"), (b, b"b"), (env["c"], b"c"), (d, b"d"), (env["e"], b"e"),
                       (e2, b"e#2")):
        if dev.id in current and current[dev.id]["wrapPublicKey"] == dev.wrap_public:
            out["wrap_private." + dev.id] = sha(b"wrap:" + label)
    return out


def chain(now, n):
    """n successive rotations of the namespace from the genesis roster: plan k (1-based) takes
    roster epoch k to k + 1 and key version k to k + 1 by removing dev-x(k-1), from the security
    epoch plan k - 1 reached; 30 s apart, all before now. dev-a, dev-b, dev-c and dev-e stay."""
    env = account_env(now, n)
    a, b, g = env["a"], env["b"], env["g"]
    previous, epoch = env["genesis"], genesis_epoch(env["genesis"])
    out = common_fields(env)
    for k in range(1, n + 1):
        p_body = previous["manifest"]
        issued = g + 1000 + 30 * (k - 1)
        leaving = "dev-x%03d" % (k - 1)
        kept = [x for x in p_body["devices"] if x["certificate"]["deviceId"] != leaving]
        nxt = cb.roster("namespace", NAMESPACE, k + 1, cb.roster_hash(previous), env["a_hash"],
                        env["state"], 1, p_body["accessGeneration"] + 1, issued,
                        issued + cb.ROSTER_SECONDS, kept, [a, b])
        r = rotate(env, previous, nxt, k, epoch, issued + 10, issued + 20,
                   sha(b"rotation-nonce:%d" % k))
        out["plan.json.%d" % k] = plan_json(r["plan"])
        previous, epoch = nxt, r["next_epoch"]
    for dev, label in ((a, b"a"), (b, b"b"), (env["c"], b"c"), (env["e"], b"e")):
        out["seed." + dev.id] = dev.seed
        out["wrap_private." + dev.id] = sha(b"wrap:" + label)
    return out


def check_record(path):
    with open(path, "rb") as f:
        data = f.read()
    record = cbor2.loads(data)
    print("canonical", "01" if enc(record) == data else "00")
    stored = record["recordDigest"]
    record["recordDigest"] = ZERO32
    print("digest", "01" if cb.digest("torvelin/namespace-key-record/v1", record) == stored
          else "00")


def main(argv):
    if len(argv) >= 2 and argv[1] == "issue":
        opts = dict(zip(argv[2::2], argv[3::2]))
        now = int(opts.get("--now", 1704067200))
        step, extra = opts.get("--step", "mixed"), int(opts.get("--extra", 0))
        global NAMESPACE
        NAMESPACE = opts.get("--namespace", NAMESPACE)
        fields = chain(now, int(opts["--chain"])) if "--chain" in opts else issue(now, step, extra)
        for name, value in fields.items():
            print(name, value.hex())
    elif len(argv) == 3 and argv[1] == "record":
        check_record(argv[2])
    else:
        sys.exit("usage: rotation_issuer.py issue [--now UNIX] [--step STEP] [--extra N] "
                 "[--namespace UUID] [--chain N] | record FILE")


if __name__ == "__main__":
    main(sys.argv)
