#!/usr/bin/python3
# An independent implementation of the recovery phrase checks and the recovery key derivation,
# from python3-mnemonic (BIP-39), python3-nacl (Argon2id through libsodium's crypto_pwhash, one
# lane; Ed25519; X25519) and python3-cryptography (HKDF-SHA256). Tests compare the C++ code with it.
#
#   recovery_oracle.py phrases N SEED   prints N lines "1|0 <hex phrase>": 24-word phrases, valid
#                                       and broken (changed last word, unknown word, upper case,
#                                       23 or 25 words), with python3-mnemonic's check of each
#   recovery_oracle.py vectors N SEED   prints "name hex" lines for N random valid phrases:
#                                       p<i>.salt, p<i>.form.<plain|tabbed|fullwidth|composed>
#                                       (one phrase typed four ways), p<i>.normalized and the
#                                       derived p<i>.master, .root_seed, .root_public,
#                                       .wrap_private, .wrap_public, .wrap_key_id
import hashlib
import multiprocessing
import random
import sys
import unicodedata

import mnemonic
import nacl.bindings
import nacl.pwhash
import nacl.signing
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

M = mnemonic.Mnemonic("english")
WORDS = M.wordlist


def normalize(phrase):
    return " ".join(unicodedata.normalize("NFKD", phrase).split())


def hkdf(master, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=info).derive(master)


def derive(normalized, salt):
    master = nacl.pwhash.argon2id.kdf(32, normalized.encode(), salt, opslimit=3,
                                      memlimit=256 * 1024 * 1024)
    root_seed = hkdf(master, b"torvelin/recovery-ed25519/v1")
    wrap_private = hkdf(master, b"torvelin/recovery-x25519/v1")
    wrap_public = nacl.bindings.crypto_scalarmult_base(wrap_private)
    return {
        "master": master,
        "root_seed": root_seed,
        "root_public": bytes(nacl.signing.SigningKey(root_seed).verify_key),
        "wrap_private": wrap_private,
        "wrap_public": wrap_public,
        "wrap_key_id": hashlib.sha256(wrap_public).digest(),
    }


def valid_phrase(rng):
    return M.to_mnemonic(bytes(rng.getrandbits(8) for _ in range(32)))


def broken(rng, phrase):
    words = phrase.split(" ")
    kind = rng.randrange(6)
    if kind == 0:  # another last word: the checksum breaks (or, 1 in 256, still holds)
        words[-1] = rng.choice([w for w in WORDS if w != words[-1]])
    elif kind == 1:  # one word changed inside
        i = rng.randrange(23)
        words[i] = rng.choice([w for w in WORDS if w != words[i]])
    elif kind == 2:
        words[rng.randrange(24)] += "x"
    elif kind == 3:
        i = rng.randrange(24)
        words[i] = words[i].upper()
    elif kind == 4:
        words = words[:23]
    else:
        words.append(rng.choice(WORDS))
    return " ".join(words)


LIGATURES = [("ffi", "\ufb03"), ("ffl", "\ufb04"), ("ff", "\ufb00"), ("fi", "\ufb01"),
             ("fl", "\ufb02"), ("st", "\ufb06")]
ROMAN = {"i": "\u2170", "v": "\u2174", "x": "\u2179", "l": "\u217c", "c": "\u217d",
         "d": "\u217e", "m": "\u217f"}


def tabbed(rng, phrase):
    seps = ["\t", "  ", " \t ", "\n", "\r\n", "\t\t"]
    out = rng.choice(["", " ", "\t"])
    for i, w in enumerate(phrase.split(" ")):
        if i:
            out += rng.choice(seps)
        out += w
    return out + "\n"


def fullwidth(phrase):
    return "".join("\u3000" if c == " " else chr(ord(c) + 0xFEE0) for c in phrase)


def composed(phrase):
    words = []
    for w in phrase.split(" "):
        for plain, lig in LIGATURES:
            w = w.replace(plain, lig)
        words.append("".join(ROMAN.get(c, c) for c in w))
    return "\u00a0".join(words)


def main(argv):
    mode, n, seed = argv[1], int(argv[2]), int(argv[3])
    rng = random.Random(seed)
    if mode == "phrases":
        for i in range(n):
            p = valid_phrase(rng)
            if i % 2:
                p = broken(rng, p)
            print("1" if M.check(p) else "0", p.encode().hex())
    elif mode == "vectors":
        cases = []
        for i in range(n):
            plain = valid_phrase(rng)
            salt = bytes(rng.getrandbits(8) for _ in range(16))
            forms = {"plain": plain, "tabbed": tabbed(rng, plain), "fullwidth": fullwidth(plain),
                     "composed": composed(plain)}
            normalized = {normalize(f) for f in forms.values()}
            assert normalized == {plain}, normalized
            cases.append((plain, salt, forms))
        with multiprocessing.Pool(4) as pool:
            derived = pool.starmap(derive, [(plain, salt) for plain, salt, _ in cases])
        for i, ((plain, salt, forms), values) in enumerate(zip(cases, derived)):
            print(f"p{i}.salt", salt.hex())
            for name, form in forms.items():
                print(f"p{i}.form.{name}", form.encode().hex())
            print(f"p{i}.normalized", plain.encode().hex())
            for name, value in values.items():
                print(f"p{i}.{name}", value.hex())
    else:
        sys.exit("usage: recovery_oracle.py phrases|vectors N SEED")


if __name__ == "__main__":
    main(sys.argv)
