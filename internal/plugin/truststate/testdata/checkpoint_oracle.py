#!/usr/bin/python3
"""Reads a trust checkpoint file with python3-cbor2 and recomputes its checksum with hashlib, as an
independent check of the writer.

  checkpoint_oracle.py check FILE          prints the checkpoint as JSON (bytes as hex) when the
                                           file is canonical CBOR with a checksum that recomputes;
                                           exits 1 otherwise
  checkpoint_oracle.py reorder FILE OUT    writes the same checkpoint and checksum with the keys
                                           in record order instead of canonical order
"""

import hashlib
import json
import sys

import cbor2

SCHEMA = "torvelin/remote-plugin-checkpoint/v1"
RECORD_ORDER = ["schema", "executable", "manifestVersion", "pluginVersion", "sequence",
                "rollbackFloor", "binarySha256", "manifestSha256", "inventorySha256",
                "publisherKeySha256"]


def checksum(checkpoint):
    return hashlib.sha256(cbor2.dumps([SCHEMA, checkpoint], canonical=True)).digest()


def main():
    data = open(sys.argv[2], "rb").read()
    envelope = cbor2.loads(data)
    if sys.argv[1] == "reorder":
        body = {k: envelope["checkpoint"][k] for k in RECORD_ORDER}
        with open(sys.argv[3], "wb") as f:
            f.write(cbor2.dumps({"checkpoint": body, "checksum": checksum(body)}))
        return 0
    if cbor2.dumps(envelope, canonical=True) != data:
        print("not canonical", file=sys.stderr)
        return 1
    if sorted(envelope) != ["checkpoint", "checksum"] or \
            sorted(envelope["checkpoint"]) != sorted(RECORD_ORDER):
        print("unexpected keys", file=sys.stderr)
        return 1
    if checksum(envelope["checkpoint"]) != envelope["checksum"]:
        print("checksum differs", file=sys.stderr)
        return 1
    out = {k: (v.hex() if isinstance(v, bytes) else v) for k, v in envelope["checkpoint"].items()}
    json.dump(out, sys.stdout, sort_keys=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
