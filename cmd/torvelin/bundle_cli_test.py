#!/usr/bin/python3
"""restore and verify through the built program, on bundles the real backup command wrote
(signed, unsigned, encrypted and signed) and on bundles the age program encrypted itself (to an
X25519 recipient of age-keygen and, under a pty, to a passphrase): peek, dry run, restore, and
every refusal leaving the target store and the secrets folder as they were."""
import hashlib
import json
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile

BIN = os.path.abspath(sys.argv[1])
PASSPHRASE = "tr0ub4dor & <3"


def run(env, *args, check=True, stdin=b"", cwd=None):
    r = subprocess.run([BIN, *args], input=stdin, env=env, capture_output=True, timeout=120,
                       cwd=cwd)
    if check and r.returncode != 0:
        raise AssertionError(f"{args}: exit {r.returncode}\n{r.stderr.decode()}")
    return r


def refused(env, want, *args):
    r = run(env, *args, check=False)
    err = r.stderr.decode()
    assert r.returncode == 1 and r.stdout == b"", (args, r.returncode, r.stdout, err)
    assert err.startswith("error: ") and want in err, (args, want, err)
    return err


def tree(root):
    """Every path below root with the SHA-256 of each file ("dir" for folders)."""
    out = {}
    for dirpath, dirs, files in os.walk(root):
        for d in dirs:
            out[os.path.relpath(os.path.join(dirpath, d), root)] = "dir"
        for f in files:
            p = os.path.join(dirpath, f)
            with open(p, "rb") as fh:
                out[os.path.relpath(p, root)] = hashlib.sha256(fh.read()).hexdigest()
    return out


def exported(root):
    """The trees a bundle carries, as they are in a store."""
    return {k: v for k, v in tree(root).items() if k.split("/")[0] in ("tcf", "events")}


def age_with_passphrase(src, dst, passphrase):
    """age -p asks on the terminal twice; answers both under a pty."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execv("/usr/bin/age", ["age", "-p", "-o", dst, src])
    out, answered = b"", 0
    while True:
        ready, _, _ = select.select([fd], [], [], 60)
        if not ready:
            os.kill(pid, 9)
            raise AssertionError(f"age -p: no prompt; got {out!r}")
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
        if out.lower().count(b"passphrase") > answered:
            os.write(fd, passphrase.encode() + b"\n")
            answered += 1
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0 and answered == 2, out


def main():
    top = tempfile.mkdtemp(prefix="torvelin-bundle-e2e-")
    try:
        home = os.path.join(top, "home")
        tmp = os.path.join(top, "tmp")
        os.makedirs(home)
        os.makedirs(tmp)
        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TMPDIR": tmp}
        store = os.path.join(home, ".torvelin", "store")
        # Two memories and a skill, one memory with a second event.
        mem = os.path.join(home, ".claude", "CLAUDE.md")
        skill = os.path.join(home, ".claude", "skills", "deploy", "SKILL.md")
        proj = os.path.join(home, "work", "CLAUDE.md")
        for path, text in ((mem, "# Notes\n\n- first\n"), (proj, "# Project <rules> & more\n"),
                           (skill, "---\nname: deploy\ndescription: ship it\n---\nRun it.\n")):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
            run(env, "import", "claude-code", path)
        with open(mem, "a") as f:
            f.write("- second\n")
        run(env, "import", "claude-code", mem)
        run(env, "secret", "set", "token", stdin=b"s3cret-value")
        ids = {kind: sorted(n[:-len(".json")] for n in os.listdir(os.path.join(store, "tcf", d)))
               for kind, d in (("memory", "memories"), ("skill", "skills"))}
        assert len(ids["memory"]) == 2 and len(ids["skill"]) == 1, ids

        out = os.path.join(top, "out")
        os.makedirs(out, mode=0o700)
        keys = os.path.join(top, "keys")
        os.makedirs(keys, mode=0o700)
        run(env, "keygen-age", "--out-priv", f"{keys}/own.key", "--out-pub", f"{keys}/own.pub")
        subprocess.run(["age-keygen", "-o", f"{keys}/agekeygen.txt"], check=True,
                       capture_output=True)
        recipient = subprocess.run(["age-keygen", "-y", f"{keys}/agekeygen.txt"], check=True,
                                   capture_output=True).stdout.decode().strip()

        signed = f"{out}/signed.tar.gz"
        key_id = json.loads(run(env, "backup", signed, "--include-secrets",
                              "--respect-sync-flags=false", "--json").stdout)[
            "signingKeyId"]
        pub = os.path.join(home, ".torvelin", "keys", "backup-signing.ed25519.pub")
        unsigned = f"{out}/unsigned.tar.gz"
        run(env, "backup", unsigned, "--unsigned")
        enc = f"{out}/enc.tar.gz"
        run(env, "backup", enc, "--encrypt", "--recipient", f"{keys}/own.pub")
        by_age = f"{out}/by-age.tar.gz"
        subprocess.run(["age", "-r", recipient, "-o", by_age, unsigned], check=True)
        by_age_pw = f"{out}/by-age-pw.tar.gz"
        age_with_passphrase(unsigned, by_age_pw, PASSPHRASE)
        env_pw = dict(env, BUNDLE_PW=PASSPHRASE, WRONG_PW="not it")

        trust_signed = ["--pubkey", pub, "--key-id", key_id]
        cases = [
            ("signed", signed, trust_signed + ["--verify"], True),
            ("unsigned", unsigned, ["--unsigned-ok"], False),
            ("encrypted and signed by backup", enc,
             trust_signed + ["--decrypt", "--identity", f"{keys}/own.key"], False),
            ("age to an X25519 recipient", by_age,
             ["--unsigned-ok", "--decrypt", "--identity", f"{keys}/agekeygen.txt"], False),
            ("age to a passphrase", by_age_pw,
             ["--unsigned-ok", "--decrypt", "--passphrase-from-env", "BUNDLE_PW"], False),
        ]
        want_exported = exported(store)
        for name, bundle, opts, secrets in cases:
            target = os.path.join(top, "restored", name.replace(" ", "-"))
            sec = target + "-secrets"
            peek = run(env_pw, "restore", bundle, "--store", target, "--peek", *opts).stdout
            lines = peek.decode().splitlines()
            assert lines[:2] == ["Bundle metadata:", "  bundleVersion:   1.1"], peek
            assert lines[2].startswith("  createdAt:       20") and lines[2].endswith("Z"), peek
            # The bundle names the program that made it, as `torvelin version` does.
            version = run(env_pw, "version").stdout.decode().split()[-1]
            assert lines[3] == "  torvelinVersion: " + version, peek
            assert lines[-1] == "  includesSecrets: %s" % ("true" if secrets else "false"), peek
            meta = json.loads(run(env_pw, "restore", bundle, "--store", target, "--peek",
                                  "--dry-run", "--json", *opts).stdout)
            assert meta["artifactCounts"] == {"conversation": 0, "memory": 2, "skill": 1,
                                              "tool": 0}, (name, meta)
            dry = run(env_pw, "restore", bundle, "--store", target, "--dry-run", *opts).stdout
            assert dry.decode() == ("memory: add=2 collision=0\nskill: add=1 collision=0\n"
                                    "dry-run totals: add=3 collision=0 (nothing written)\n"), dry
            assert exported(target) == {}, name
            r = run(env_pw, "restore", bundle, "--store", target, "--secrets-root", sec, "--json",
                    *opts)
            assert r.stdout.decode() == json.dumps(
                {"bundlePath": bundle, "restored": True, "storeRoot": target},
                separators=(",", ":")) + "\n", r.stdout
            assert exported(target) == want_exported, name
            assert os.path.exists(os.path.join(sec, "token")) == secrets, name
            # A second restore of the same bundle collides and changes nothing.
            before, sec_before = tree(target), tree(sec)
            refused(env_pw, "already exists", "restore", bundle, "--store", target,
                    "--secrets-root", sec, *opts)
            assert tree(target) == before and tree(sec) == sec_before, name

        # A store holding one of the bundle's artifacts: the dry run names it, the restore
        # refuses it and leaves the store byte for byte.
        partial = os.path.join(top, "partial")
        run(env, "restore", unsigned, "--store", partial, "--unsigned-ok")
        keep = ids["memory"][0]
        for kind_dir, rm in (("memories", ids["memory"][1]), ("skills", ids["skill"][0])):
            os.remove(os.path.join(partial, "tcf", kind_dir, rm + ".json"))
            os.remove(os.path.join(partial, "events", kind_dir, rm + ".jsonl"))
        before = tree(partial)
        dry = run(env, "restore", signed, "--store", partial, "--dry-run", "--json",
                  *trust_signed).stdout
        assert json.loads(dry) == {"byKind": {"memory": {"adds": 1, "collisionIds": [keep]},
                                              "skill": {"adds": 1}},
                                   "dryRun": True, "totalAdds": 2, "totalCollisions": 1}, dry
        text = run(env, "restore", signed, "--store", partial, "--dry-run", *trust_signed).stdout
        assert text.decode().endswith(
            "note: a real restore would ABORT on the first collision.\n"), text
        assert ("  collision: %s\n" % keep) in text.decode(), text
        refused(env, "tcf: artifact memory/%s already exists" % keep, "restore", signed,
                "--store", partial, *trust_signed)
        assert tree(partial) == before

        # Refusals of damaged or wrongly opened bundles: the target store (already holding
        # something) and the secrets folder stay as they were.
        target = os.path.join(top, "target")
        sec = os.path.join(top, "target-secrets")
        os.makedirs(sec, mode=0o700)
        run(env, "restore", unsigned, "--store", target, "--unsigned-ok")
        shutil.rmtree(os.path.join(target, "tcf", "skills"))
        with open(unsigned, "rb") as f:
            data = f.read()
        with open(f"{out}/cut.tar.gz", "wb") as f:
            f.write(data[: len(data) // 2])
        flipped = bytearray(open(signed, "rb").read())
        flipped[len(flipped) // 2] ^= 0x01
        with open(f"{out}/flipped.tar.gz", "wb") as f:
            f.write(flipped)
        shutil.copy(signed + ".sig", f"{out}/flipped.tar.gz.sig")
        os.symlink(f"{keys}/agekeygen.txt", f"{keys}/link.txt")
        shutil.copy(f"{keys}/agekeygen.txt", f"{keys}/group.txt")
        os.chmod(f"{keys}/group.txt", 0o640)
        bad = [
            ("an encrypted bundle without --decrypt", "tcf: bundle gzip header",
             [by_age, "--unsigned-ok"]),
            ("a wrong passphrase", "tcf: decrypt authenticated bundle",
             [by_age_pw, "--unsigned-ok", "--decrypt", "--passphrase-from-env", "WRONG_PW"]),
            ("a wrong identity", "tcf: decrypt authenticated bundle",
             [by_age, "--unsigned-ok", "--decrypt", "--identity", f"{keys}/own.key"]),
            ("an identity file that is a link", "privatefs: link or non-directory component",
             [by_age, "--unsigned-ok", "--decrypt", "--identity", f"{keys}/link.txt"]),
            ("a group-readable identity file", "privatefs: mode or access list lets another user in",
             [by_age, "--unsigned-ok", "--decrypt", "--identity", f"{keys}/group.txt"]),
            ("a cut gzip stream", "unexpected EOF", [f"{out}/cut.tar.gz", "--unsigned-ok"]),
            ("a flipped byte under a signature", "tcf: bundle signature verification failed",
             [f"{out}/flipped.tar.gz", *trust_signed]),
        ]
        before, sec_before = tree(target), tree(sec)
        for name, want, args in bad:
            err = refused(env_pw, want, "restore", *args, "--store", target, "--secrets-root", sec)
            assert PASSPHRASE not in err and "not it" not in err, (name, err)
            assert tree(target) == before and tree(sec) == sec_before, name
        # The store lacks the skill, but a restore never merges.
        refused(env, "already exists", "restore", unsigned, "--store", target, "--unsigned-ok")

        # An empty --store restores into the data directory's store of another home; a peek
        # without --store locks a folder beside the bundle and writes nothing else.
        home2 = os.path.join(top, "home2")
        os.makedirs(home2)
        env2 = dict(env, HOME=home2)
        r = run(env2, "restore", unsigned, "--store=", "--unsigned-ok")
        store2 = os.path.join(home2, ".torvelin", "store")
        assert r.stdout.decode() == f"restored bundle {unsigned} into {store2}\n", r.stdout
        assert exported(store2) == want_exported
        # A relative --store is taken from the working directory.
        r = run(env2, "restore", unsigned, "--store", "rel", "--unsigned-ok", cwd=home2)
        rel = os.path.join(home2, "rel")
        assert r.stdout.decode() == f"restored bundle {unsigned} into {rel}\n", r.stdout
        assert exported(rel) == want_exported
        run(env2, "restore", unsigned, "--store=", "--peek", "--unsigned-ok")
        peek_dir = os.path.join(out, ".torvelin-peek-target-unused")
        assert os.path.isdir(peek_dir) and exported(peek_dir) == {}

        # verify: the report of a real bundle, the refusal of an encrypted one and of a flipped
        # byte, and no throw-away target left behind.
        r = run(env, "verify", signed, *trust_signed, "--verbose")
        assert r.stdout.decode() == (f"verify: {signed}\n"
                                     "  artifacts:  3 (3 ok, 0 failed)\n"
                                     "  events:     4\n"
                                     "  signature:  verified\n"
                                     "  (all 3 ok artifacts pass parse + chain verification)\n"), \
            r.stdout
        refused(env, "tcf: bundle gzip header", "verify", enc, *trust_signed)
        refused(env, "tcf: ", "verify", f"{out}/flipped.tar.gz", *trust_signed)
        refused(env, "tcf: ", "verify", f"{out}/cut.tar.gz", "--unsigned-ok")
        left = [n for n in os.listdir(tmp) if n.startswith("torvelin-verify-target-")]
        assert left == [], left
    finally:
        shutil.rmtree(top, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
