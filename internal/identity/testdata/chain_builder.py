#!/usr/bin/python3
# An independent builder of account trust chains (trust anchor, rosters, device credentials,
# authority transitions and recovery enrollments), written from the record tables with
# python3-cbor2 (canonical encoding), python3-nacl (Ed25519, X25519) and hashlib. Tests use it as
# an oracle for the C++ verifiers, and as a maker of chains to verify.
#
#   chain_builder.py build [--now UNIX]   prints "name hex" lines: the records of one chain in
#                                          canonical CBOR, every hash of it, and the seeds of its
#                                          keys (so that a test can sign mutated records again)
#   chain_builder.py renewal [--now UNIX] [--at UNIX]
#                                          a freshness renewal: an account of dev-a, dev-b (the
#                                          authorities, threshold 2) and dev-c whose genesis roster
#                                          was issued an hour before now; the proposal of its
#                                          renewal at the given time (now by default), the round
#                                          digest, each device's endorsement and the signed roster
#   chain_builder.py sole [--now UNIX] [--at UNIX] [--days N]
#                                          a credential renewal: dev-a the sole authority
#                                          (threshold 1) beside dev-c, both credentials ending N
#                                          days after now (29 by default); the roster that re-issues
#                                          them at the given time with the same keys
#   chain_builder.py check FILE           reads "name hex" lines and checks records made elsewhere:
#                                          record.N      decodes and re-encodes to the same bytes
#                                          verify.N.key, verify.N.domain, verify.N.body,
#                                          verify.N.sig  the signature verifies over the canonical
#                                                        array [domain, decoded body]
#                                          and prints "same.N 01|00" and "valid.N 01|00".
#
# Other scripts import it: the functions below build each record from plain values; records are
# dicts keyed by the CBOR keys, a list never set is None (null) and an empty list is [].
import hashlib
import sys

import cbor2
import nacl.exceptions
import nacl.public
import nacl.signing

KDF_PROFILE = "argon2id-256m-t3-p1-v1"
ZERO32 = bytes(32)
ZERO64 = bytes(64)
ROSTER_SECONDS = 86400
CREDENTIAL_SECONDS = 31536000


def enc(obj):
    return cbor2.dumps(obj, canonical=True)


def sha(data):
    return hashlib.sha256(data).digest()


def digest(domain, *values):
    return sha(enc([domain, *values]))


def sign(signing_key, domain, body):
    return signing_key.sign(enc([domain, body])).signature


class Device:
    """A device's Ed25519 signing key and X25519 wrap key, both derived from a label."""

    def __init__(self, device_id, label):
        self.id = device_id
        self.seed = sha(b"signing:" + label.encode())
        self.signing = nacl.signing.SigningKey(self.seed)
        self.signing_public = bytes(self.signing.verify_key)
        self.signing_key_id = sha(self.signing_public)
        wrap = nacl.public.PrivateKey(sha(b"wrap:" + label.encode()))
        self.wrap_public = bytes(wrap.public_key)
        self.wrap_key_id = sha(self.wrap_public)

    def authority(self):
        return {"deviceId": self.id, "signingKeyId": self.signing_key_id,
                "signingPublicKey": self.signing_public}


def by_key_id(devices):
    return sorted(devices, key=lambda d: d.signing_key_id)


def threshold_sign(signers, domain, body):
    """Signer key IDs (ascending) and their signatures over body."""
    signers = by_key_id(signers)
    return [d.signing_key_id for d in signers], [sign(d.signing, domain, body) for d in signers]


# ---- Trust anchor and authority states --------------------------------------------------------

def trust_anchor(root, wrap_public, account_id, scope_id, origin, salt, authorities, threshold):
    body = {
        "version": 1, "serviceOrigin": origin, "accountId": account_id,
        "personalScopeId": scope_id, "recoveryKdfProfileId": KDF_PROFILE, "recoverySalt": salt,
        "recoveryRootPublicKey": bytes(root.verify_key), "recoveryWrapKeyId": sha(wrap_public),
        "recoveryWrapPublicKey": wrap_public, "authorityEpoch": 1,
        "authorities": [d.authority() for d in by_key_id(authorities)],
        "authorityThreshold": threshold,
    }
    return {"anchor": body,
            "recoverySignature": sign(root, "torvelin/account-trust-anchor/v1", body)}


def anchor_hash(anchor):
    return digest("torvelin/account-trust-anchor-hash/v1", anchor)


def genesis_state_hash(anchor):
    body = anchor["anchor"]
    return digest("torvelin/authority-state-genesis/v1", anchor_hash(anchor),
                  body["authorityEpoch"], body["authorities"], body["authorityThreshold"])


def authority_transition(account_id, a_hash, previous_state, previous_epoch, new_authorities,
                         new_threshold, mode, issued_at, nonce, signers=(), root=None):
    body = {
        "version": 1, "accountId": account_id, "trustAnchorHash": a_hash,
        "previousStateHash": previous_state, "previousAuthorityEpoch": previous_epoch,
        "newAuthorityEpoch": previous_epoch + 1,
        "newAuthorities": [d.authority() for d in by_key_id(new_authorities)],
        "newThreshold": new_threshold, "authorizationMode": mode, "issuedAtUnix": issued_at,
        "nonce": nonce,
    }
    if mode == "recovery":
        ids = [sha(bytes(root.verify_key))]
        sigs = [sign(root, "torvelin/authority-recovery/v1", body)]
    else:
        ids, sigs = threshold_sign(signers, "torvelin/authority-transition/v1", body)
    return {"transition": body, "signerKeyIds": ids, "signatures": sigs}


def transition_hash(transition):
    return digest("torvelin/authority-transition-hash/v1", transition)


def next_state_hash(previous_state, transition):
    body = transition["transition"]
    return digest("torvelin/authority-state-next/v1", previous_state, transition_hash(transition),
                  body["newAuthorityEpoch"], body["newAuthorities"], body["newThreshold"])


# ---- Credentials ------------------------------------------------------------------------------

def possession(cert):
    return {k: cert[k] for k in ("issuanceMode", "deviceId", "keyEpoch", "signingKeyId",
                                 "signingPublicKey", "wrapKeyId", "wrapPublicKey", "joinNonce",
                                 "enrollmentContextHash")}


def credential(device, account_id, user_id, key_epoch, not_before, mode, authority_epoch,
               state_hash, join_nonce, context_hash, issuers, approver=None,
               approver_roster_hash=None, not_after=None, envelope_versions=(2, 3)):
    """A signed credential. With an approver (a Device), the pairing approval over the approver's
    roster hash; without one, the approver fields stay empty and zero."""
    cert = {
        "version": 1, "accountId": account_id, "userId": user_id, "deviceId": device.id,
        "keyEpoch": key_epoch, "signingKeyId": device.signing_key_id,
        "signingPublicKey": device.signing_public, "wrapKeyId": device.wrap_key_id,
        "wrapPublicKey": device.wrap_public, "envelopeVersions": list(envelope_versions),
        "notBeforeUnix": not_before,
        "notAfterUnix": not_before + CREDENTIAL_SECONDS if not_after is None else not_after,
        "issuanceMode": mode, "issuedUnderAuthorityEpoch": authority_epoch,
        "joinNonce": join_nonce, "enrollmentContextHash": context_hash,
        "approverDeviceId": approver.id if approver else "",
        "approverSigningKeyId": approver.signing_key_id if approver else ZERO32,
        "candidateProof": ZERO64, "approverProof": ZERO64,
        "issuingAuthorityStateHash": state_hash,
    }
    proof = possession(cert)
    cert["candidateProof"] = sign(device.signing, "torvelin/device-possession/v1", proof)
    if approver:
        cert["approverProof"] = sign(
            approver.signing, "torvelin/pairing-approval/v1",
            {"possession": proof, "previousRosterHash": approver_roster_hash})
    ids, sigs = threshold_sign(issuers, "torvelin/device-credential/v1", cert)
    return {"certificate": cert, "issuerKeyIds": ids, "issuanceSignatures": sigs}


def enrollment(root, account_id, a_hash, t_hash, device, join_nonce, recovery_nonce, not_before,
               not_after, envelope_versions=(2, 3)):
    body = {
        "version": 1, "accountId": account_id, "trustAnchorHash": a_hash,
        "authorityTransitionHash": t_hash, "candidateDeviceId": device.id,
        "candidateSigningKeyId": device.signing_key_id,
        "candidateSigningPublic": device.signing_public,
        "candidateWrapKeyId": device.wrap_key_id, "candidateWrapPublic": device.wrap_public,
        "envelopeVersions": list(envelope_versions), "joinNonce": join_nonce,
        "recoveryNonce": recovery_nonce, "notBeforeUnix": not_before, "notAfterUnix": not_after,
    }
    return {"enrollment": body,
            "recoverySignature": sign(root, "torvelin/recovery-device-enrollment/v1", body)}


def enrollment_context_hash(signed_enrollment):
    return digest("torvelin/recovery-device-enrollment-context/v1", signed_enrollment)


# ---- Rosters ----------------------------------------------------------------------------------

def access_set_hash(body):
    devices = [{"deviceId": c["deviceId"], "keyEpoch": c["keyEpoch"],
                "signingKeyId": c["signingKeyId"], "signingPublicKey": c["signingPublicKey"],
                "wrapKeyId": c["wrapKeyId"], "wrapPublicKey": c["wrapPublicKey"]}
               for c in (d["certificate"] for d in body["devices"] or [])]
    return digest("torvelin/access-set/v1", body["scopeType"], body["scopeId"],
                  body["minEnvelopeVersion"], devices)


def roster(scope_type, scope_id, epoch, previous_hash, a_hash, state_hash, authority_epoch,
           access_generation, issued_at, not_after, devices, signers, min_envelope=2):
    body = {
        "version": 1, "scopeType": scope_type, "scopeId": scope_id, "epoch": epoch,
        "previousHash": previous_hash, "trustAnchorHash": a_hash,
        "authorityStateHash": state_hash, "authorityEpoch": authority_epoch,
        "accessGeneration": access_generation, "accessSetHash": ZERO32,
        "issuedAtUnix": issued_at, "notAfterUnix": not_after, "minEnvelopeVersion": min_envelope,
        "devices": sorted(devices, key=lambda d: d["certificate"]["deviceId"].encode()),
    }
    body["accessSetHash"] = access_set_hash(body)
    ids, sigs = threshold_sign(signers, "torvelin/roster-manifest/v1", body)
    return {"manifest": body, "signerKeyIds": ids, "signatures": sigs}


def roster_hash(signed_roster):
    return digest("torvelin/roster-manifest-hash/v1", signed_roster)


# ---- The standard chain -----------------------------------------------------------------------

def build(now):
    """A chain of an account: the anchor (authorities a and b, threshold 2), a genesis roster of
    a, b and c, a plain step pairing d (approved by a), a freshness renewal, a plain step replacing
    c's keys (approved by b), and an atomic recovery step that makes a, b's new keys and the new
    device e the authorities (threshold 2) with recovery enrollments for b and e. Every record is
    issued before now."""
    out = {}
    account, user, scope = "acct-7f3e", "user-1", "scope-personal-1"
    root = nacl.signing.SigningKey(sha(b"recovery-root"))
    recovery_wrap = bytes(nacl.public.PrivateKey(sha(b"recovery-wrap")).public_key)
    a, b, c = Device("dev-a", "a"), Device("dev-b", "b"), Device("dev-c", "c")
    d, e = Device("dev-d", "d"), Device("dev-e", "e")
    b2, c2 = Device("dev-b", "b#2"), Device("dev-c", "c#2")
    g = now - 20000

    anchor = trust_anchor(root, recovery_wrap, account, scope, "https://relay.example.test",
                          sha(b"salt")[:16], [a, b], 2)
    a_hash, state1 = anchor_hash(anchor), genesis_state_hash(anchor)

    def genesis_credential(dev):
        return credential(dev, account, user, 1, g - 100, "recovery", 1, state1,
                          sha(b"join:" + dev.id.encode()), a_hash, [a, b])

    genesis = roster("account", scope, 1, ZERO32, a_hash, state1, 1, 1, g, g + ROSTER_SECONDS,
                     [genesis_credential(x) for x in (a, b, c)], [a, b])
    h1 = roster_hash(genesis)

    cred_d = credential(d, account, user, 1, g + 900, "pairing", 1, state1, sha(b"join:dev-d"),
                        sha(b"pairing-context:dev-d"), [a, b], approver=a,
                        approver_roster_hash=h1)
    pair = roster("account", scope, 2, h1, a_hash, state1, 1, 2, g + 1000, g + 1000 + ROSTER_SECONDS,
                  genesis["manifest"]["devices"] + [cred_d], [a, b])
    h2 = roster_hash(pair)

    renewal = roster("account", scope, 3, h2, a_hash, state1, 1, 2, g + 2000,
                     g + 2000 + ROSTER_SECONDS, pair["manifest"]["devices"], [a, b])
    h3 = roster_hash(renewal)

    cred_c2 = credential(c2, account, user, 2, g + 2900, "pairing", 1, state1,
                         sha(b"join:dev-c#2"), sha(b"pairing-context:dev-c#2"), [a, b],
                         approver=b, approver_roster_hash=h3)
    rekey_devices = [x for x in renewal["manifest"]["devices"]
                     if x["certificate"]["deviceId"] != "dev-c"] + [cred_c2]
    rekey = roster("account", scope, 4, h3, a_hash, state1, 1, 3, g + 3000,
                   g + 3000 + ROSTER_SECONDS, rekey_devices, [a, b])
    h4 = roster_hash(rekey)

    transition = authority_transition(account, a_hash, state1, 1, [a, b2, e], 2, "recovery",
                                      g + 4000, sha(b"transition-nonce"), root=root)
    t_hash = transition_hash(transition)
    state2 = next_state_hash(state1, transition)
    enrollments, recovered = [], []
    for dev in (b2, e):  # ascending by device ID
        nb = g + 3900
        enr = enrollment(root, account, a_hash, t_hash, dev, sha(b"join:" + dev.id.encode() + b"#r"),
                         sha(b"recovery-nonce:" + dev.id.encode()), nb, nb + CREDENTIAL_SECONDS)
        key_epoch = 2 if dev is b2 else 1
        recovered.append(credential(dev, account, user, key_epoch, nb, "recovery", 2, state2,
                                    enr["enrollment"]["joinNonce"], enrollment_context_hash(enr),
                                    [a, e]))
        enrollments.append(enr)
        out["enrollment_context_hash." + dev.id] = enrollment_context_hash(enr)
    atomic_devices = [x for x in rekey["manifest"]["devices"]
                      if x["certificate"]["deviceId"] != "dev-b"] + recovered
    next_roster = roster("account", scope, 5, h4, a_hash, state2, 2, 4, g + 4000,
                         g + 4000 + ROSTER_SECONDS, atomic_devices, [a, e])
    atomic = {"authorityTransition": transition, "recoveryEnrollments": enrollments,
              "nextRoster": next_roster}

    out.update({
        "anchor": enc(anchor), "anchor_hash": a_hash, "genesis_state_hash": state1,
        "transition": enc(transition), "transition_hash": t_hash, "next_state_hash": state2,
        "atomic": enc(atomic), "recovery_root_seed": sha(b"recovery-root"),
        "recovery_root_public": bytes(root.verify_key),
    })
    for name, r in (("genesis", genesis), ("pair", pair), ("renewal", renewal), ("rekey", rekey),
                    ("atomic_roster", next_roster)):
        out["roster." + name] = enc(r)
        out["roster_hash." + name] = roster_hash(r)
        out["access_set_hash." + name] = r["manifest"]["accessSetHash"]
    for dev in (a, b, c, d, e, b2, c2):
        out["seed." + dev.id + ("#2" if dev in (b2, c2) else "")] = dev.seed
    return out


def check(path):
    req = {}
    with open(path) as f:
        for line in f:
            name, _, value = line.rstrip("\n").partition(" ")
            req[name] = bytes.fromhex(value)
    for name, data in req.items():
        if name.startswith("record."):
            print("same." + name[7:], "01" if enc(cbor2.loads(data)) == data else "00")
        elif name.startswith("verify.") and name.endswith(".key"):
            n = name[7:-4]
            message = enc([req["verify." + n + ".domain"].decode(),
                           cbor2.loads(req["verify." + n + ".body"])])
            try:
                nacl.signing.VerifyKey(data).verify(message, req["verify." + n + ".sig"])
                print("valid." + n, "01")
            except nacl.exceptions.BadSignatureError:
                print("valid." + n, "00")


# ---- Renewals ----------------------------------------------------------------------------------

def freshness_proposal(current, current_hash, at):
    """The next roster of a freshness renewal of the signed roster current at time at: the same
    body with the next epoch, the link to current and a window of a day from at, cut to the
    earliest credential's end."""
    body = cbor2.loads(enc(current["manifest"]))  # a deep copy
    body["epoch"] = current["manifest"]["epoch"] + 1
    body["previousHash"] = current_hash
    body["issuedAtUnix"] = at
    body["notAfterUnix"] = min([at + ROSTER_SECONDS] +
                               [d["certificate"]["notAfterUnix"] for d in body["devices"]])
    return body


def signed(body, signers):
    ids, sigs = threshold_sign(signers, "torvelin/roster-manifest/v1", body)
    return {"manifest": body, "signerKeyIds": ids, "signatures": sigs}


def small_account(now, authorities, threshold, not_before, not_after=None):
    """An account of dev-a, dev-b and dev-c (or dev-a and dev-c when only dev-a is an authority)
    whose genesis roster was issued an hour before now."""
    account, user, scope = "acct-7f3e", "user-1", "scope-personal-1"
    root = nacl.signing.SigningKey(sha(b"recovery-root"))
    recovery_wrap = bytes(nacl.public.PrivateKey(sha(b"recovery-wrap")).public_key)
    devices = {n: Device("dev-" + n, n) for n in ("a", "b", "c")}
    auth = [devices[n] for n in authorities]
    members = auth + [devices["c"]]
    anchor = trust_anchor(root, recovery_wrap, account, scope, "https://relay.example.test",
                          sha(b"salt")[:16], auth, threshold)
    a_hash, state = anchor_hash(anchor), genesis_state_hash(anchor)
    g = now - 3600
    creds = [credential(d, account, user, 1, not_before, "recovery", 1, state,
                        sha(b"join:" + d.id.encode()), a_hash, auth, not_after=not_after)
             for d in members]
    genesis = roster("account", scope, 1, ZERO32, a_hash, state, 1, 1, g,
                     min([g + ROSTER_SECONDS] + [c["certificate"]["notAfterUnix"] for c in creds]),
                     creds, auth)
    out = {"anchor": enc(anchor), "recovery_root_seed": sha(b"recovery-root"),
           "roster.genesis": enc(genesis), "roster_hash.genesis": roster_hash(genesis)}
    for d in members:
        out["seed." + d.id] = d.seed
    return out, genesis, devices, state


def renewal(now, at):
    out, genesis, devices, _ = small_account(now, ("a", "b"), 2, now - 4000)
    h = roster_hash(genesis)
    body = freshness_proposal(genesis, h, at)
    out["round_digest"] = digest("torvelin/roster-freshness-endorsement-round/v1", h)
    out["proposal"] = enc(body)
    for n, d in devices.items():
        out["endorsement." + d.id] = sign(d.signing, "torvelin/roster-manifest/v1", body)
    renewed = signed(body, [devices["a"], devices["b"]])
    out["roster.renewed"] = enc(renewed)
    out["roster_hash.renewed"] = roster_hash(renewed)
    return out


def sole(now, at, days):
    not_after = now + days * 86400
    out, genesis, devices, state = small_account(now, ("a",), 1, not_after - CREDENTIAL_SECONDS,
                                                 not_after)
    a = devices["a"]
    h = roster_hash(genesis)
    body = cbor2.loads(enc(genesis["manifest"]))
    body["epoch"] = 2
    body["previousHash"] = h
    body["issuedAtUnix"] = at
    for d in body["devices"]:
        cert = d["certificate"]
        cert["notBeforeUnix"] = at
        cert["notAfterUnix"] = at + CREDENTIAL_SECONDS
        cert["issuedUnderAuthorityEpoch"] = 1
        cert["issuingAuthorityStateHash"] = state
        d["issuerKeyIds"] = [a.signing_key_id]
        d["issuanceSignatures"] = [sign(a.signing, "torvelin/device-credential/v1", cert)]
    body["notAfterUnix"] = at + ROSTER_SECONDS
    renewed = signed(body, [a])
    out["roster.renewed"] = enc(renewed)
    out["roster_hash.renewed"] = roster_hash(renewed)
    return out


def options(argv, names):
    values = {}
    for i in range(0, len(argv), 2):
        if argv[i] not in names or i + 1 >= len(argv):
            sys.exit("unknown option " + argv[i])
        values[argv[i]] = int(argv[i + 1])
    return values


def main(argv):
    command = argv[1] if len(argv) >= 2 else ""
    if command in ("build", "renewal", "sole"):
        o = options(argv[2:], ("--now", "--at", "--days"))
        now = o.get("--now", 1704067200)
        if command == "build":
            out = build(now)
        elif command == "renewal":
            out = renewal(now, o.get("--at", now))
        else:
            out = sole(now, o.get("--at", now), o.get("--days", 29))
        for name, value in out.items():
            print(name, value.hex())
    elif len(argv) == 3 and command == "check":
        check(argv[2])
    else:
        sys.exit("usage: chain_builder.py build|renewal|sole [--now UNIX] [--at UNIX] [--days N]"
                 " | check FILE")


if __name__ == "__main__":
    main(sys.argv)
