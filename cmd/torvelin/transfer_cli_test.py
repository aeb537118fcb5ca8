#!/usr/bin/python3
"""The backup, key and secret commands through the built program, checked with the real tools:
age and age-keygen open and derive what keygen-age and backup wrote, openssl verifies the
detached signature, a passphrase bundle opens with age under a pty, hidden secret input is not
echoed, and a backup taken while another process appends converts with every log verified."""
import hashlib
import json
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import termios

BIN = sys.argv[1]
# The Ed25519 SubjectPublicKeyInfo header: the 32 key bytes follow it.
ED25519_SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")


def run(env, *args, stdin=b"", check=True):
    r = subprocess.run([BIN, *args], input=stdin, env=env, capture_output=True, timeout=120)
    if check and r.returncode != 0:
        raise AssertionError(f"{args}: exit {r.returncode}\n{r.stderr.decode()}")
    return r


def under_pty(argv, env, answer, prompt, echo=None):
    """Runs argv on a pty, types answer after prompt appears; returns (exit code, all output).
    With echo (a list), appends whether the terminal echoes again once the program is gone."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(argv[0], argv, env)
    out = b""
    typed = False
    while True:
        if typed and echo is not None:
            # The program dies of the interrupt: read the terminal's mode once it is gone.
            os.waitpid(pid, 0)
            echo.append(bool(termios.tcgetattr(fd)[3] & termios.ECHO))
            os.close(fd)
            return None, out
        ready, _, _ = select.select([fd], [], [], 60)
        if not ready:
            os.kill(pid, 9)
            raise AssertionError(f"{argv}: no output; got {out!r}")
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
        if not typed and prompt in out:
            os.write(fd, answer)
            typed = True
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), out


def tar_names(data):
    r = subprocess.run(["tar", "-tz"], input=data, capture_output=True, check=True)
    return r.stdout.decode().split()


def main():
    top = tempfile.mkdtemp(prefix="torvelin-transfer-")
    try:
        home = os.path.join(top, "home")
        os.makedirs(home)
        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TMPDIR": top}
        mem = os.path.join(home, ".claude", "CLAUDE.md")
        os.makedirs(os.path.dirname(mem))
        with open(mem, "w") as f:
            f.write("# Notes\n\n- first\n")
        run(env, "import", "claude-code", mem)
        out = os.path.join(top, "out")
        os.makedirs(out, mode=0o755)
        keys = os.path.join(top, "keys")

        # keygen-age: age-keygen derives the very recipient written beside the identity.
        r = run(env, "keygen-age", "--out-priv", f"{keys}/age.key", "--out-pub", f"{keys}/age.pub")
        derived = subprocess.run(["age-keygen", "-y", f"{keys}/age.key"], capture_output=True,
                                 check=True).stdout.decode()
        assert derived == open(f"{keys}/age.pub").read(), (derived, r.stdout)

        # An encrypted, signed bundle: age opens it, tar lists it, openssl verifies the signature
        # over the SHA-256 of the encrypted bytes.
        enc = f"{out}/enc.tar.gz"
        r = run(env, "backup", enc, "--encrypt", "--recipient", f"{keys}/age.pub", "--json")
        result = json.loads(r.stdout)
        assert result["encrypted"] and result["signaturePath"] == enc + ".sig", result
        plain = subprocess.run(["age", "-d", "-i", f"{keys}/age.key", enc], capture_output=True,
                               check=True).stdout
        assert "meta.json" in tar_names(plain)
        prefix, version, pub_hex, sig_hex, digest_hex = open(enc + ".sig").read().split()
        data = open(enc, "rb").read()
        assert (prefix, version) == ("tcf-sig", "v1")
        assert digest_hex == hashlib.sha256(data).hexdigest()
        assert result["signingKeyId"] == hashlib.sha256(bytes.fromhex(pub_hex)).hexdigest()
        with open(f"{top}/pub.der", "wb") as f:
            f.write(ED25519_SPKI_PREFIX + bytes.fromhex(pub_hex))
        with open(f"{top}/sig.bin", "wb") as f:
            f.write(bytes.fromhex(sig_hex))
        with open(f"{top}/digest.bin", "wb") as f:
            f.write(hashlib.sha256(data).digest())
        v = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", f"{top}/pub.der",
                            "-keyform", "DER", "-rawin", "-in", f"{top}/digest.bin", "-sigfile",
                            f"{top}/sig.bin"], capture_output=True)
        assert v.returncode == 0, v.stdout + v.stderr

        # A passphrase bundle opens with age -d, which asks on the terminal.
        pw = f"{out}/pw.tar.gz"
        run(env, "backup", pw, "--encrypt", "--passphrase-stdin", "--unsigned",
            stdin=b"correct horse\n")
        code, text = under_pty(["/usr/bin/age", "-d", "-o", f"{top}/pw-plain.tar.gz", pw],
                               dict(env), b"correct horse\n", b"passphrase")
        assert code == 0, text
        assert "meta.json" in tar_names(open(f"{top}/pw-plain.tar.gz", "rb").read())

        # Every transaction of the audit log has exactly one terminal outcome.
        outcomes = {}
        with open(os.path.join(home, ".torvelin", "state", "audit", "events.jsonl")) as f:
            for line in f:
                ev = json.loads(line)
                if ev.get("transactionId"):
                    outcomes.setdefault(ev["transactionId"], []).append(ev["outcome"])
        assert len(outcomes) == 2 and all(v == ["success"] for v in outcomes.values()), outcomes

        # Hidden input: the typed value is never echoed, get without --reveal shows no byte.
        secrets = os.path.join(top, "secrets")
        code, text = under_pty([BIN, "secret", "set", "token", "--secrets-root", secrets],
                               dict(env), b"hunter2-value\n", b"input hidden")
        assert code == 0 and b"hunter2" not in text, text
        assert b"wrote global token (13 bytes)" in text, text
        echo = []
        under_pty([BIN, "secret", "set", "other", "--secrets-root", secrets], dict(env), b"\x03",
                  b"input hidden", echo)
        assert echo == [True], echo
        r = run(env, "secret", "get", "token", "--secrets-root", secrets)
        assert b"hunter2" not in r.stdout + r.stderr
        listed = json.loads(run(env, "secret", "list", "--json", "--secrets-root", secrets).stdout)
        assert [g["name"] for g in listed["global"]] == ["token"], listed
        for dirpath, _, files in os.walk(secrets):
            for name in files:
                if name == "token":
                    mode = os.stat(os.path.join(dirpath, name)).st_mode & 0o777
                    assert mode == 0o600, (dirpath, oct(mode))

        # A backup taken while another process appends to 8 artifacts converts, every log
        # verified by the restore.
        files = []
        for i in range(8):
            p = os.path.join(home, ".claude", "skills", f"s{i}", "SKILL.md")
            os.makedirs(os.path.dirname(p))
            with open(p, "w") as f:
                f.write(f"---\nname: s{i}\ndescription: skill {i}\n---\nbody 0\n")
            run(env, "import", "claude-code", p)
            files.append(p)
        script = (
            "import subprocess,sys\n"
            "bin,files=sys.argv[1],sys.argv[2:]\n"
            "for n in range(1,1000):\n"
            "  for i,p in enumerate(files):\n"
            "    open(p,'w').write(f'---\\nname: s{i}\\ndescription: skill {i}\\n---\\nbody {n}\\n')\n"
            "    subprocess.run([bin,'import','claude-code',p],capture_output=True)\n")
        child = subprocess.Popen(["/usr/bin/python3", "-c", script, BIN, *files], env=env)
        try:
            for n in range(3):
                run(env, "backup", f"{out}/live.tar.gz", "--unsigned")
        finally:
            child.kill()
            child.wait()
        r = run(env, "convert", f"{out}/live.tar.gz", "--to", "claude-code", "--unsigned-ok",
                "--out", f"{top}/live-conv")
        assert b"exported: " in r.stdout, r.stdout
    finally:
        shutil.rmtree(top, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
