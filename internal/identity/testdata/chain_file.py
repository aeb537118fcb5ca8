#!/usr/bin/python3
# Chain files (chain.cbor) made without the C++ chain store, from the records of chain_builder.py
# (python3-cbor2, python3-nacl). The file is one map: "version" 1, "expectedRecoveryRoot" (the
# recovery root public key), "anchor" (the signed trust anchor) and "steps", a list of maps with
# "roster" and, for an atomic step only, "authorityTransition" and "enrollments".
#
#   chain_file.py OUTDIR [--now UNIX]   writes into OUTDIR:
#     builder.cbor    the builder's standard chain: genesis, pair, renewal, rekey, atomic recovery
#     steps1024.cbor  three devices, genesis and 1,023 freshness renewals (1,024 steps)
#     step1025.cbor   the roster of a 1,025th step
#     steps1025.cbor  the chain with that step, one step more than a reader accepts
#     big.cbor        255 devices, genesis and as many renewals as fit in 8 MiB
#     big_next.cbor   the next renewal, which no longer fits
#     exact.cbor      big.cbor with longer (non-shortest) integer and string heads: 8,388,608 bytes
#     over.cbor       the same at 8,388,609 bytes
import os
import sys

import cbor2
import nacl.public
import nacl.signing

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chain_builder as cb  # noqa: E402

LIMIT = 8 * 1024 * 1024


def chain(root, anchor, steps):
    return {"version": 1, "expectedRecoveryRoot": bytes(root.verify_key), "anchor": anchor,
            "steps": steps}


def builder_chain(now):
    """The builder's standard chain, from its encoded records."""
    rec = cb.build(now)
    load = lambda name: cbor2.loads(rec[name])  # noqa: E731
    atomic = load("atomic")
    steps = [{"roster": load("roster." + n)} for n in ("genesis", "pair", "renewal", "rekey")]
    steps.append({"roster": atomic["nextRoster"],
                  "authorityTransition": atomic["authorityTransition"],
                  "enrollments": atomic["recoveryEnrollments"]})
    return chain(nacl.signing.SigningKey(rec["recovery_root_seed"]), load("anchor"), steps)


class Account:
    """An account of n devices whose first two are the authorities (threshold 2), and its
    freshness renewals: roster(epoch) is the roster of the given epoch, every roster listing every
    device."""

    def __init__(self, n, now):
        self.root = nacl.signing.SigningKey(cb.sha(b"recovery-root"))
        wrap = bytes(nacl.public.PrivateKey(cb.sha(b"recovery-wrap")).public_key)
        self.devices = [cb.Device("dev-%03d" % i, "dev-%03d" % i) for i in range(n)]
        a, b = self.devices[0], self.devices[1]
        self.signers = [a, b]
        self.scope = "scope-personal-1"
        self.account = "acct-7f3e"
        self.anchor = cb.trust_anchor(self.root, wrap, self.account, self.scope,
                                      "https://relay.example.test", cb.sha(b"salt")[:16], [a, b], 2)
        self.anchor_hash = cb.anchor_hash(self.anchor)
        self.state = cb.genesis_state_hash(self.anchor)
        self.issued = now - 20000
        self.credentials = [
            cb.credential(d, self.account, "user-1", 1, self.issued - 100, "recovery", 1,
                          self.state, cb.sha(b"join:" + d.id.encode()), self.anchor_hash,
                          self.signers)
            for d in self.devices]
        self.hashes = [cb.ZERO32]

    def roster(self, epoch):
        """The roster of epoch (rosters are made in order, from epoch 1)."""
        issued = self.issued + epoch
        r = cb.roster("account", self.scope, epoch, self.hashes[epoch - 1], self.anchor_hash,
                      self.state, 1, 1, issued, issued + cb.ROSTER_SECONDS, self.credentials,
                      self.signers)
        self.hashes.append(cb.roster_hash(r))
        return r

    def chain(self, rosters):
        return chain(self.root, self.anchor, [{"roster": r} for r in rosters])


# ---- Longer heads ------------------------------------------------------------------------------

def head(major, arg, size):
    mt = major << 5
    if size == 1:
        return bytes([mt | arg])
    return bytes([mt | {2: 24, 3: 25, 5: 26, 9: 27}[size]]) + arg.to_bytes(size - 1, "big")


def shortest(arg):
    return 1 if arg < 24 else 2 if arg < 1 << 8 else 3 if arg < 1 << 16 else 5 if arg < 1 << 32 else 9


class Padder:
    """Encodes like the canonical encoder (map keys in length-first order), except that integer,
    byte string and text string heads are written longer than needed until `pad` extra bytes have
    been spent."""

    def __init__(self, pad):
        self.left = pad

    def head(self, major, arg, pad=True):
        size = shortest(arg)
        if pad:
            for longer in (9, 5, 3, 2):
                if longer > size and longer - size <= self.left:
                    self.left -= longer - size
                    size = longer
                    break
        return head(major, arg, size)

    def enc(self, v):
        if v is None:
            return b"\xf6"
        if isinstance(v, bool):
            return b"\xf5" if v else b"\xf4"
        if isinstance(v, int):
            return self.head(0, v) if v >= 0 else self.head(1, -1 - v)
        if isinstance(v, bytes):
            return self.head(2, len(v)) + v
        if isinstance(v, str):
            b = v.encode()
            return self.head(3, len(b)) + b
        if isinstance(v, list):
            return self.head(4, len(v), pad=False) + b"".join(self.enc(x) for x in v)
        if isinstance(v, dict):
            keys = sorted(((cb.enc(k), x) for k, x in v.items()), key=lambda kv: (len(kv[0]), kv[0]))
            return self.head(5, len(v), pad=False) + b"".join(k + self.enc(x) for k, x in keys)
        raise TypeError(type(v))


def padded(value, size):
    p = Padder(size - len(cb.enc(value)))
    out = p.enc(value)
    assert len(out) == size and p.left == 0, (len(out), p.left)
    assert cbor2.loads(out) == value
    return out


def write(outdir, name, data):
    with open(os.path.join(outdir, name), "wb") as f:
        f.write(data)


def main(argv):
    if len(argv) not in (2, 4) or (len(argv) == 4 and argv[2] != "--now"):
        sys.exit("usage: chain_file.py OUTDIR [--now UNIX]")
    outdir = argv[1]
    now = int(argv[3]) if len(argv) == 4 else 1704067200
    write(outdir, "builder.cbor", cb.enc(builder_chain(now)))

    small = Account(3, now)
    rosters = [small.roster(e) for e in range(1, 1026)]
    write(outdir, "steps1024.cbor", cb.enc(small.chain(rosters[:1024])))
    write(outdir, "step1025.cbor", cb.enc(rosters[1024]))
    write(outdir, "steps1025.cbor", cb.enc(small.chain(rosters)))

    big = Account(255, now)
    rosters = [big.roster(1)]
    size = len(cb.enc(big.chain(rosters)))
    while True:
        nxt = big.roster(len(rosters) + 1)
        grown = size + len(cb.enc({"roster": nxt})) + 2  # the list's head may grow by a byte
        if grown > LIMIT:
            break
        rosters.append(nxt)
        size = len(cb.enc(big.chain(rosters))) if grown > LIMIT - (1 << 16) else grown
    whole = big.chain(rosters)
    assert len(cb.enc(whole)) <= LIMIT < len(cb.enc(big.chain(rosters + [nxt])))
    write(outdir, "big.cbor", cb.enc(whole))
    write(outdir, "big_next.cbor", cb.enc(nxt))
    write(outdir, "exact.cbor", padded(whole, LIMIT))
    write(outdir, "over.cbor", padded(whole, LIMIT + 1))


if __name__ == "__main__":
    main(sys.argv)
