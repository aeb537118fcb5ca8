#!/usr/bin/python3
# An independent builder of an existing account's genesis (trust anchor signed by the recovery
# root, the device's recovery-mode credential, the first account roster and the genesis security
# epoch), from chain_builder.py and recovery_oracle.py (python3-cbor2, python3-nacl,
# python3-cryptography, python3-mnemonic).
#
#   genesis_builder.py FILE   reads "name hex" lines: origin, account, user, device, now (the
#                             decimal text of the Unix seconds), signing_seed and wrap_private
#                             (the device's keys), phrase (as typed) and random (the bytes the
#                             random source gives, in draw order); prints "name hex" lines:
#                             anchor and roster (canonical CBOR), roster_hash, scope_id and epoch
#                             (the compact JSON of security-epoch.json)
import hashlib
import json
import os
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chain_builder as cb  # noqa: E402
import nacl.bindings  # noqa: E402
import nacl.signing  # noqa: E402
import recovery_oracle  # noqa: E402


class Device(cb.Device):
    def __init__(self, device_id, signing_seed, wrap_private):
        self.id = device_id
        self.seed = signing_seed
        self.signing = nacl.signing.SigningKey(signing_seed)
        self.signing_public = bytes(self.signing.verify_key)
        self.signing_key_id = cb.sha(self.signing_public)
        self.wrap_public = nacl.bindings.crypto_scalarmult_base(wrap_private)
        self.wrap_key_id = cb.sha(self.wrap_public)


def main(path):
    req = {}
    with open(path) as f:
        for line in f:
            name, value = line.split()
            req[name] = bytes.fromhex(value)
    text = {k: req[k].decode() for k in ("origin", "account", "user", "device", "now")}
    now = int(text["now"])
    rnd = req["random"]
    salt, uuid_bytes = rnd[0:16], bytearray(rnd[16:32])
    barrier, tree_head, join_nonce = rnd[32:64], rnd[64:96], rnd[96:128]
    uuid_bytes[0:6] = (now * 1000).to_bytes(6, "big")
    uuid_bytes[6] = (uuid_bytes[6] & 0x0F) | 0x70
    uuid_bytes[8] = (uuid_bytes[8] & 0x3F) | 0x80
    scope_id = str(uuid.UUID(bytes=bytes(uuid_bytes)))

    keys = recovery_oracle.derive(recovery_oracle.normalize(req["phrase"].decode()), salt)
    root = nacl.signing.SigningKey(keys["root_seed"])
    dev = Device(text["device"], req["signing_seed"], req["wrap_private"])

    anchor = cb.trust_anchor(root, keys["wrap_public"], text["account"], scope_id,
                             text["origin"], salt, [dev], 1)
    a_hash, state = cb.anchor_hash(anchor), cb.genesis_state_hash(anchor)
    cred = cb.credential(dev, text["account"], text["user"], 1, now, "recovery", 1, state,
                         join_nonce, a_hash, [dev])
    first = cb.roster("account", scope_id, 1, cb.ZERO32, a_hash, state, 1, 1, now,
                      now + cb.ROSTER_SECONDS, [cred], [dev])
    r_hash = cb.roster_hash(first)
    epoch = {
        "version": 1, "scopeType": "account", "scopeId": scope_id, "rosterHash": list(r_hash),
        "accessGeneration": 1, "accessSetHash": list(first["manifest"]["accessSetHash"]),
        "barrierId": list(barrier), "treeHeadDigest": list(tree_head),
        "keyMode": "recipient-wrap-v2", "keyVersion": 0, "coordinatorGeneration": 1,
    }
    print("anchor", cb.enc(anchor).hex())
    print("roster", cb.enc(first).hex())
    print("roster_hash", r_hash.hex())
    print("scope_id", scope_id.encode().hex())
    print("epoch", json.dumps(epoch, separators=(",", ":")).encode().hex())
    print("root_public", bytes(root.verify_key).hex())
    assert hashlib.sha256(keys["wrap_public"]).digest() == anchor["anchor"]["recoveryWrapKeyId"]


if __name__ == "__main__":
    main(sys.argv[1])
