# An independent rendering of the cloud keyring and the cloud archive formats with
# python3-cbor2 and python3-cryptography. Every failed check raises, so a mismatch is loud.
#
#   keyring KEYRING              re-encodes the keyring canonically and re-derives every key
#                                identifier and the checksum; prints "ok" when all match
#   decrypt ARCHIVE KEYRING OUT  opens a version 2 archive and writes its payload to OUT
#   encrypt-v2 PAYLOAD KEYRING OUT [CHUNK]
#   encrypt-v1 PAYLOAD KEYRING OUT
#                                seal PAYLOAD under the keyring's current key
#   tar-gz DIR OUT               packs the files below DIR (files only, sorted) as a gzip tar
import gzip
import hashlib
import io
import json
import os
import struct
import sys
import tarfile
import time

import cbor2
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

MAGIC_V2 = b"TORVELIN-NATIVE-BACKUP-CLOUD-2\n"
MAGIC_V1 = b"TORVELIN-NATIVE-BACKUP-CLOUD-1\n"
CHUNK = 1 << 20


def canonical(value):
    return cbor2.dumps(value, canonical=True)


def key_id(key):
    return hashlib.sha256(canonical(["torvelin/native-cloud/master-key-id/v2", key])).digest()


def load_keyring(path):
    data = open(path, "rb").read()
    ring = cbor2.loads(data)
    assert canonical(ring) == data, "keyring bytes are not canonical CBOR"
    assert set(ring) == {"version", "generation", "currentKeyId", "keys", "checksum"}, ring.keys()
    for rec in ring["keys"]:
        assert set(rec) == {"keyId", "createdAtUnix", "state", "key"}, rec.keys()
        assert key_id(rec["key"]) == rec["keyId"], "key identifier mismatch"
    zeroed = dict(ring, checksum=bytes(32))
    want = hashlib.sha256(canonical(["torvelin/native-cloud/keyring/v2", zeroed])).digest()
    assert want == ring["checksum"], "checksum mismatch"
    return ring


def current_key(ring):
    (rec,) = [r for r in ring["keys"] if r["keyId"] == ring["currentKeyId"]]
    return rec


def archive_key(master, salt, master_id):
    info = canonical(["torvelin/native-cloud/archive-key/v2", master_id])
    return HKDF(hashes.SHA256(), 32, salt, info).derive(master)


def nonce(i):
    return bytes(4) + struct.pack(">Q", i)


def aad(label, header_hash, i):
    return canonical([label, header_hash, i])


def decrypt(archive, ring_path, out):
    ring = load_keyring(ring_path)
    f = io.BytesIO(open(archive, "rb").read())
    assert f.read(31) == MAGIC_V2
    (hlen,) = struct.unpack(">I", f.read(4))
    header_bytes = f.read(hlen)
    header = cbor2.loads(header_bytes)
    assert canonical(header) == header_bytes, "header bytes are not canonical CBOR"
    assert header["version"] == 2 and header["algorithm"] == "AES-256-GCM-HKDF-SHA256"
    assert header["chunkSize"] == CHUNK
    (rec,) = [r for r in ring["keys"] if r["keyId"] == header["masterKeyId"]]
    aead = AESGCM(archive_key(rec["key"], header["archiveSalt"], rec["keyId"]))
    hh = hashlib.sha256(header_bytes).digest()
    plain = bytearray()
    i = 0
    while True:
        (n,) = struct.unpack(">I", f.read(4))
        if n == 0:
            break
        piece = aead.decrypt(nonce(i), f.read(n), aad("torvelin/native-cloud/chunk/v2", hh, i))
        assert 0 < len(piece) <= CHUNK
        plain += piece
        i += 1
    (flen,) = struct.unpack(">I", f.read(4))
    final = cbor2.loads(aead.decrypt(nonce(i), f.read(flen),
                                     aad("torvelin/native-cloud/final/v2", hh, i)))
    assert final == {"chunkCount": i, "plainBytes": len(plain),
                     "plainSha256": hashlib.sha256(plain).digest()}, final
    assert f.read() == b"", "trailing data"
    open(out, "wb").write(plain)
    print("chunks", i)


def encrypt_v2(payload_path, ring_path, out, chunk=CHUNK):
    ring = load_keyring(ring_path)
    rec = current_key(ring)
    payload = open(payload_path, "rb").read()
    salt = os.urandom(32)
    header = canonical({"version": 2, "algorithm": "AES-256-GCM-HKDF-SHA256",
                        "masterKeyId": rec["keyId"], "archiveSalt": salt,
                        "chunkSize": CHUNK, "createdAtUnix": int(time.time())})
    aead = AESGCM(archive_key(rec["key"], salt, rec["keyId"]))
    hh = hashlib.sha256(header).digest()
    body = bytearray(MAGIC_V2 + struct.pack(">I", len(header)) + header)
    pieces = [payload[i:i + chunk] for i in range(0, len(payload), chunk)]
    for i, piece in enumerate(pieces):
        sealed = aead.encrypt(nonce(i), piece, aad("torvelin/native-cloud/chunk/v2", hh, i))
        body += struct.pack(">I", len(sealed)) + sealed
    final = canonical({"chunkCount": len(pieces), "plainBytes": len(payload),
                       "plainSha256": hashlib.sha256(payload).digest()})
    sealed = aead.encrypt(nonce(len(pieces)), final,
                          aad("torvelin/native-cloud/final/v2", hh, len(pieces)))
    body += struct.pack(">I", 0) + struct.pack(">I", len(sealed)) + sealed
    open(out, "wb").write(body)


def encrypt_v1(payload_path, ring_path, out):
    ring = load_keyring(ring_path)
    key = current_key(ring)["key"]
    payload = open(payload_path, "rb").read()
    prefix = os.urandom(4)
    header = json.dumps({
        "version": 1, "algorithm": "torvelin-native-backup-chunked-aes-256-gcm-v1",
        "keyId": hashlib.sha256(key).digest()[:8].hex(), "chunkSize": CHUNK,
        "noncePrefix": __import__("base64").b64encode(prefix).decode(),
        "createdAt": "2025-06-01T12:00:00.123456789Z"}).encode()
    aead = AESGCM(key)
    body = bytearray(MAGIC_V1 + struct.pack(">I", len(header)) + header)
    for n, i in enumerate(range(0, len(payload), CHUNK)):
        sealed = aead.encrypt(prefix + struct.pack(">Q", n), payload[i:i + CHUNK], header)
        body += struct.pack(">I", len(sealed)) + sealed
    body += struct.pack(">I", 0)
    open(out, "wb").write(body)


def tar_gz(root, out):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for dirpath, dirnames, filenames in sorted(os.walk(root)):
            dirnames.sort()
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                tar.add(path, arcname=os.path.relpath(path, root), recursive=False)
    open(out, "wb").write(gzip.compress(buf.getvalue(), compresslevel=1, mtime=0))


cmd = sys.argv[1]
if cmd == "keyring":
    load_keyring(sys.argv[2])
    print("ok")
elif cmd == "decrypt":
    decrypt(*sys.argv[2:5])
elif cmd == "encrypt-v2":
    encrypt_v2(sys.argv[2], sys.argv[3], sys.argv[4], *[int(a) for a in sys.argv[5:6]])
elif cmd == "encrypt-v1":
    encrypt_v1(*sys.argv[2:5])
elif cmd == "tar-gz":
    tar_gz(*sys.argv[2:4])
else:
    raise SystemExit("unknown command " + cmd)
