#!/usr/bin/python3
"""An independent release signer for tests: python3-cbor2 (canonical encoding) and python3-nacl
(Ed25519). For an executable it writes the signed manifest beside it (v1 or v2) and, for v2, the
signed six-target release inventory in its folder, or it derives a balanced authorization; it
prints the digests the verifier must arrive at as one JSON object.

  release_signer.py --executable PATH --kind v1|v2|balanced --repository OWNER/NAME
                    --module-path PATH [--edits JSON]

The signing keys are test keys derived from fixed labels ("publisher", "other"); nothing here is
a key of any release. --edits changes one thing of the default release (see apply_edits).
"""

import argparse
import hashlib
import json
import os
import sys

import cbor2
import nacl.signing

PLUGIN_ID = "torvelin-cloud"
VERSION = "1.4.0"
CAPABILITIES = ["inbound_ack_v2", "pair_stdin_v1", "trust_protocol_v1"]
TARGETS = [("linux", "amd64"), ("linux", "arm64"), ("darwin", "amd64"), ("darwin", "arm64"),
           ("windows", "amd64"), ("windows", "arm64")]
TOOLS = ["build-sandbox-profile", "git", "go", "golangci-lint", "govulncheck", "hdiutil",
         "plugin-release", "sandbox-exec", "source-sandbox-profile", "ssh-keygen"]
GATES = ["test", "lint", "reproducible_build", "vulnerability_scan"]
SOURCE_DATE_EPOCH = 1714564800  # 2024-05-01T12:00:00Z


def key(label):
    return nacl.signing.SigningKey(hashlib.sha256(b"torvelin test release key " +
                                                  label.encode()).digest())


def sha(data):
    return hashlib.sha256(data).digest()


def fill(n):
    return bytes([n]) * 32


def dumps(value):
    return cbor2.dumps(value, canonical=True)


def value_of(v):
    """JSON to CBOR values: {"hex": ...} is a byte string, {"fill": n} 32 bytes of n."""
    if isinstance(v, dict) and set(v) == {"hex"}:
        return bytes.fromhex(v["hex"])
    if isinstance(v, dict) and set(v) == {"fill"}:
        return fill(v["fill"])
    if isinstance(v, dict):
        return {k: value_of(x) for k, x in v.items()}
    if isinstance(v, list):
        return [value_of(x) for x in v]
    return v


def set_path(doc, path, value):
    """Sets doc[path...] to value; {"delete": true} removes the key."""
    for step in path[:-1]:
        doc = doc[step]
    if isinstance(value, dict) and value == {"delete": True}:
        del doc[path[-1]]
    else:
        doc[path[-1]] = value_of(value)


def artifact(name, digest, size):
    return {"name": name, "sha256": digest, "size": size}


def manifest_body(kind, binary, edits):
    body = {"version": 1 if kind == "v1" else 2, "pluginId": PLUGIN_ID, "pluginVersion": VERSION,
            "binarySha256": sha(binary), "capabilities": list(CAPABILITIES), "protocolMin": 1,
            "protocolMax": 1}
    if kind == "v2":
        body["sequence"] = 1
        body["rollbackFloor"] = 1
    for k, v in edits.get("manifest", {}).items():
        set_path(body, [k], v if v is not None else {"delete": True})
    return body


def sign_manifest(body, edits, keys):
    domain = "torvelin/remote-plugin-manifest/v%d" % (2 if body["version"] == 2 else 1)
    signer = keys[edits.get("manifestSignWith", "publisher")]
    signature = signer.sign(dumps([domain, body])).signature
    for k, v in edits.get("manifestAfterSigning", {}).items():
        set_path(body, [k], v)
    envelope = {"manifest": body, "signature": signature}
    if edits.get("manifestNoncanonical"):
        # Keys in the order written above, not in canonical order.
        return cbor2.dumps(envelope)
    return dumps(envelope)


def inventory(body, binary, manifest, publisher_digest, args):
    inv = {
        "version": 1, "pluginId": body.get("pluginId", PLUGIN_ID), "pluginVersion": body["pluginVersion"],
        "sequence": body.get("sequence", 0), "rollbackFloor": body.get("rollbackFloor", 0),
        "source": {
            "repository": args.repository, "tag": body["pluginVersion"], "tagObject": "1" * 40,
            "commit": "2" * 40, "tree": "3" * 40, "tagSignerSha256": fill(0x11),
            "policySha256": fill(0x22), "sourceDateEpoch": SOURCE_DATE_EPOCH,
            "buildDate": "2024-05-01T12:00:00Z"},
        "verifiedSource": {
            "claim": artifact("verified-source.json", fill(0x31), 100),
            "attestation": artifact("verified-source.sig.json", fill(0x32), 200),
            "claimAuthorityKeySha256": fill(0x33), "claimAuthorityBlobSha256": fill(0x34)},
        "toolchain": {
            "goVersion": "go1.22.3", "goDirective": "1.22", "modulePath": args.module_path,
            "goModSha256": fill(0x41), "goSumSha256": fill(0x42), "moduleGraphSha256": fill(0x43),
            "goModCacheSha256": fill(0x44), "vulnDbSha256": fill(0x45),
            "vulnDbManifest": artifact("vuln-db-manifest.json", fill(0x46), 300),
            "tools": [{"name": t, "version": "1.0", "binarySha256": fill(0x50 + i),
                       "treeSha256": fill(0x60 + i) if t in ("git", "go") else bytes(32)}
                      for i, t in enumerate(TOOLS)]},
        "policyFile": artifact("release-policy.json", fill(0x22), 400),
        "recipeFile": artifact("build-recipe.json", fill(0x23), 500),
        "policy": {"cgoEnabled": False, "trimPath": True, "buildVcs": False,
                   "networkAllowed": False, "callerWorktreeUsed": False, "linkerBuildId": "",
                   "goamd64": "v1", "goarm64": "v8.0", "reproducibilityRuns": 2,
                   "commandTimeoutSecs": 1800},
        "gates": [{"name": g, "subjectSha256": fill(0x70 + i), "policySha256": fill(0x22),
                   "summary": artifact("gate-%s.json" % g, fill(0x80 + i), 10),
                   "evidence": artifact("gate-%s.evidence.json" % g, fill(0x90 + i), 20)}
                  for i, g in enumerate(GATES)],
        "publisherKeySha256": publisher_digest,
        "buildRecord": artifact("release.build.cbor", fill(0xa0), 600),
        "targets": [],
    }
    if "previous" in body:
        inv["previous"] = dict(body["previous"])
    for i, (goos, goarch) in enumerate(TARGETS):
        name = "torvelin-cloud-plugin-%s-%s-%s%s" % (body["pluginVersion"], goos, goarch,
                                                     ".exe" if goos == "windows" else "")
        if (goos, goarch) == ("linux", "amd64"):
            b, m = artifact(name, sha(binary), len(binary)), artifact(
                name + ".manifest.cbor", sha(manifest), len(manifest))
        else:
            b = artifact(name, fill(0xb0 + i), 1000 + i)
            m = artifact(name + ".manifest.cbor", fill(0xc0 + i), 100 + i)
        inv["targets"].append({"goos": goos, "goarch": goarch, "binary": b, "manifest": m})
    return inv


def apply_edits(inv, edits):
    for path, value in edits.get("inventory", []):
        set_path(inv, path, value)
    for path, i, j in edits.get("swap", []):
        items = inv
        for step in path:
            items = items[step]
        items[i], items[j] = items[j], items[i]


def balanced(binary, publisher_digest, edits):
    a = {"goos": "linux", "goarch": "amd64", "pluginVersion": VERSION, "sequence": 1,
         "rollbackFloor": 1, "previous": None, "capabilities": [], "binarySha256": sha(binary),
         "publisherKeySha256": publisher_digest}
    for k, v in edits.get("authorization", {}).items():
        a[k] = value_of(v)
    body = {"version": 2, "pluginId": PLUGIN_ID, "pluginVersion": a["pluginVersion"],
            "binarySha256": a["binarySha256"],
            "capabilities": list(a["capabilities"]) or list(CAPABILITIES),
            "protocolMin": 1, "protocolMax": 1}
    if a["sequence"]:
        body["sequence"] = a["sequence"]
    if a["rollbackFloor"]:
        body["rollbackFloor"] = a["rollbackFloor"]
    if a["previous"] is not None:
        body["previous"] = a["previous"]
    t = [a["goos"], a["goarch"], body, a["publisherKeySha256"]]
    auth = dict(a)
    for k in ("binarySha256", "publisherKeySha256"):
        auth[k] = a[k].hex()
    if auth["previous"] is not None:
        auth["previous"] = dict(auth["previous"], inventorySha256=a["previous"]["inventorySha256"].hex())
    return {
        "authorization": auth,
        "manifestSha256": sha(dumps(["torvelin/balanced-remote-plugin-authorization/v1", t])).hex(),
        "inventorySha256": sha(dumps(["torvelin/balanced-remote-plugin-inventory/v1", t])).hex(),
    }


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--executable", required=True)
    p.add_argument("--kind", choices=["v1", "v2", "balanced"], required=True)
    p.add_argument("--repository", required=True)
    p.add_argument("--module-path", required=True)
    p.add_argument("--edits", default="{}")
    args = p.parse_args()
    edits = json.loads(args.edits)
    keys = {"publisher": key("publisher"), "other": key("other")}
    public = bytes(keys["publisher"].verify_key)
    with open(args.executable, "rb") as f:
        binary = f.read()
    out = {"publisherKey": public.hex(), "otherKey": bytes(keys["other"].verify_key).hex(),
           "publisherKeySha256": sha(public).hex(), "binarySha256": sha(binary).hex()}
    if args.kind == "balanced":
        out.update(balanced(binary, sha(public), edits))
        json.dump(out, sys.stdout)
        return
    body = manifest_body(args.kind, binary, edits)
    manifest = sign_manifest(body, edits, keys)
    with open(args.executable + ".manifest.cbor", "wb") as f:
        f.write(manifest)
    out["manifestSha256"] = sha(manifest).hex()
    out["inventorySha256"] = "00" * 32
    if args.kind == "v2":
        inv = inventory(body, binary, manifest, sha(public), args)
        apply_edits(inv, edits)
        signer = keys[edits.get("inventorySignWith", "publisher")]
        signature = signer.sign(dumps(["torvelin/plugin-release-inventory/v1", inv])).signature
        envelope = {"inventory": inv, "signature": signature}
        data = cbor2.dumps(envelope) if edits.get("inventoryNoncanonical") else dumps(envelope)
        folder = os.path.dirname(args.executable)
        with open(os.path.join(folder, "release.inventory.cbor"), "wb") as f:
            f.write(data)
        if edits.get("inventoryAlias"):
            with open(args.executable + ".inventory.cbor", "wb") as f:
                f.write(data)
        out["inventorySha256"] = sha(data).hex()
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
