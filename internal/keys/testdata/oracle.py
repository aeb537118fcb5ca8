# An independent rendering of the device keys, the key wraps and the signatures with
# python3-cryptography, python3-nacl and python3-cbor2. Reads "name hex" lines from the file named
# by the first argument and prints "name hex" lines: what it opened or checked of ours, and what
# it sealed, wrapped or signed for us. Every step that fails raises, so a mismatch is loud.
import hashlib
import os
import sys

import cbor2
import nacl.bindings as nb
import nacl.signing
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

req = {}
with open(sys.argv[1]) as f:
    for line in f:
        name, _, value = line.rstrip("\n").partition(" ")
        req[name] = value


def h(name):
    return bytes.fromhex(req[name])


def text(name):
    return bytes.fromhex(req[name]).decode()


def emit(name, value):
    print(name, value.hex() if isinstance(value, bytes) else value)


def raw_public(private):
    return private.public_key().public_bytes(serialization.Encoding.Raw,
                                             serialization.PublicFormat.Raw)


def hkdf(ikm, salt, info):
    return HKDF(hashes.SHA256(), 32, salt, info).derive(ikm)


def wrap_context(rtype, rid, digest, key_id):
    return cbor2.dumps(["torvelin/wrap-context/v2", digest, rtype, rid, key_id], canonical=True)


def wrap_key_v2(shared, ephemeral_public, recipient_public, context):
    salt = hashlib.sha256(b"torvelin/wrap-salt/v2" + ephemeral_public + recipient_public).digest()
    info = b"torvelin/wrap-key/v2" + hashlib.sha256(context).digest()
    return hkdf(shared, salt, info)


# Device identity: the public keys and key ids of stored private keys.
if "wrap_private" in req:
    wrap = X25519PrivateKey.from_private_bytes(h("wrap_private"))
    emit("wrap_public", raw_public(wrap))
    emit("wrap_key_id", hashlib.sha256(raw_public(wrap)).digest())
if "signing_private" in req:
    private = h("signing_private")
    signing = nacl.signing.SigningKey(private[:32])
    emit("signing_public", signing.verify_key.encode())
    emit("signing_key_id", hashlib.sha256(signing.verify_key.encode()).digest())
    emit("signing_private_nacl", signing.encode() + signing.verify_key.encode())

# Wraps. The recipient's private key opens ours; its public key receives the oracle's.
if "recipient_private" in req:
    recipient = X25519PrivateKey.from_private_bytes(h("recipient_private"))
    recipient_public = raw_public(recipient)
    content_key = h("content_key")

    # Version 1: ours opened, one made here.
    wrapped = h("v1_wrapped")
    ephemeral_public = wrapped[:32]
    shared = recipient.exchange(X25519PublicKey.from_public_bytes(ephemeral_public))
    key = hkdf(shared, ephemeral_public + recipient_public, b"torvelin/v1/wrap")
    emit("v1_opened", AESGCM(key).decrypt(wrapped[32:44], wrapped[44:], ephemeral_public))

    ephemeral = X25519PrivateKey.generate()
    ephemeral_public = raw_public(ephemeral)
    shared = ephemeral.exchange(X25519PublicKey.from_public_bytes(recipient_public))
    key = hkdf(shared, ephemeral_public + recipient_public, b"torvelin/v1/wrap")
    nonce = os.urandom(12)
    emit("py_v1_wrapped",
         ephemeral_public + nonce + AESGCM(key).encrypt(nonce, content_key, ephemeral_public))

    # Version 2: the context, ours opened, one made here.
    context = wrap_context(text("v2_type"), text("v2_id"), h("v2_digest"), h("v2_key_id"))
    emit("v2_context", context)
    ephemeral_public = h("v2_ephemeral")
    shared = recipient.exchange(X25519PublicKey.from_public_bytes(ephemeral_public))
    key = wrap_key_v2(shared, ephemeral_public, recipient_public, context)
    emit("v2_opened",
         nb.crypto_aead_xchacha20poly1305_ietf_decrypt(h("v2_ciphertext"), context, h("v2_nonce"),
                                                       key))

    ephemeral = X25519PrivateKey.generate()
    ephemeral_public = raw_public(ephemeral)
    shared = ephemeral.exchange(X25519PublicKey.from_public_bytes(recipient_public))
    key = wrap_key_v2(shared, ephemeral_public, recipient_public, context)
    nonce = os.urandom(24)
    emit("py_v2_ephemeral", ephemeral_public)
    emit("py_v2_nonce", nonce)
    emit("py_v2_ciphertext",
         nb.crypto_aead_xchacha20poly1305_ietf_encrypt(content_key, context, nonce, key))

# Bodies: ours opened, one of each made here under the same key.
if "body_key" in req:
    body_key = h("body_key")
    emit("v1_body", AESGCM(body_key).decrypt(h("v1_body_nonce"), h("v1_body_ciphertext"), None))
    emit("v2_body", nb.crypto_aead_xchacha20poly1305_ietf_decrypt(
        h("v2_body_ciphertext"), h("v2_body_aad"), h("v2_body_nonce"), body_key))
    nonce = os.urandom(12)
    emit("py_v1_body_nonce", nonce)
    emit("py_v1_body_ciphertext", AESGCM(body_key).encrypt(nonce, h("plaintext"), None))
    nonce = os.urandom(24)
    emit("py_v2_body_nonce", nonce)
    emit("py_v2_body_ciphertext", nb.crypto_aead_xchacha20poly1305_ietf_encrypt(
        h("plaintext"), h("v2_body_aad"), nonce, body_key))

# Signatures: ours verified (verify raises on a bad one), one made here.
if "signature" in req:
    nacl.signing.VerifyKey(h("signing_public")).verify(h("message"), h("signature"))
    emit("signature_ok", b"\x01")
    signer = nacl.signing.SigningKey(os.urandom(32))
    emit("py_signing_public", signer.verify_key.encode())
    emit("py_signature", signer.sign(h("message")).signature)
