#!/usr/bin/python3
"""The remote commands through the built programs: the remote plug-in double signed with the test
key (release_signer.py) is verified, installed and pinned by the test-key program, also as setup
--cloud runs it; the product program refuses the same double; initialize-existing-account runs
under a pty (no echo, Ctrl+C, SIGTERM, 512 and 513 bytes, backspace, mismatch, the terminal mode
restored) and installs the trust root from a python3-mnemonic phrase, after a stand-in daemon
said that the relay holds no trust anchor for the account (one that does, no daemon, a daemon
that cannot reach the relay: refused before anything is typed).

  remote_cli_test.py TESTKEY_TORVELIN TORVELIN FAKEREMOTE RELEASE_SIGNER"""
import base64
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time

import nacl.signing
from mnemonic import Mnemonic

TESTKEY_BIN, RELEASE_BIN, DOUBLE, SIGNER = sys.argv[1:5]
STATUS = ("paired: yes\naccount_id: acct-1\nuser_id: user-1\ndevice_id: dev-1\n"
          "api_base_url: https://relay.example:8443/\n")
CONFIRM = b"INITIALIZE ACCOUNT acct-1"
FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, file=sys.stderr)


def run(binary, env, *args, stdin=b""):
    return subprocess.run([binary, *args], input=stdin, env=env, capture_output=True, timeout=120)


def sign(exe):
    out = subprocess.run(["/usr/bin/python3", SIGNER, "--executable", exe, "--kind", "v2",
                          "--repository", "torvelin-test/cloud-plugin", "--module-path",
                          "example.test/torvelin-cloud-plugin"],
                         check=True, capture_output=True, timeout=60).stdout
    return json.loads(out)


def write_device_keys(secrets):
    """This device's key pairs as the secret store holds them (_device/x25519, _device/ed25519)."""
    os.makedirs(f"{secrets}/_device", mode=0o700, exist_ok=True)
    scalar = bytearray(hashlib_sha(b"torvelin remote cli test wrap key"))
    scalar[0] &= 248
    scalar[31] &= 127
    scalar[31] |= 64
    signing = nacl.signing.SigningKey(hashlib_sha(b"torvelin remote cli test signing key"))
    for name, raw in (("x25519", bytes(scalar)),
                      ("ed25519", bytes(signing) + bytes(signing.verify_key))):
        path = f"{secrets}/_device/{name}"
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write(base64.b64encode(raw).decode())


def hashlib_sha(data):
    import hashlib
    return hashlib.sha256(data).digest()


def wait_gone(pid, timeout=30):
    """Whether pid ends (gone, or a zombie left to its new parent) within timeout."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except OSError:
            return True
        time.sleep(0.05)
    return False


class PtyRun:
    """The test-key program on a pty of its own; the slave end stays open here so the terminal's
    mode can be read once the program is gone."""

    def __init__(self, env, *args):
        self.master, self.slave = os.openpty()
        self.saved = termios.tcgetattr(self.slave)
        self.proc = subprocess.Popen([TESTKEY_BIN, *args], stdin=self.slave, stdout=self.slave,
                                     stderr=self.slave, env=env, start_new_session=True)
        self.out = b""

    def read_until(self, marker, timeout=30):
        end = time.monotonic() + timeout
        while marker not in self.out and time.monotonic() < end:
            ready, _, _ = select.select([self.master], [], [], 0.2)
            if ready:
                try:
                    self.out += os.read(self.master, 4096)
                except OSError:
                    break
            elif self.proc.poll() is not None:
                break
        return marker in self.out

    def type(self, data):
        os.write(self.master, data)

    def finish(self, timeout=60):
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.read_until(b"\0", timeout=1)
            raise AssertionError(f"{self.proc.args} hung; output {self.out!r}")
        while True:
            ready, _, _ = select.select([self.master], [], [], 0.2)
            if not ready:
                break
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            self.out += chunk
        mode = termios.tcgetattr(self.slave)
        os.close(self.master)
        os.close(self.slave)
        return code, self.out.decode(errors="replace"), mode


class FakeDaemon:
    """Answers control requests on state/torvelind.sock from a table of command -> response,
    until closed; the commands asked are kept in order."""

    def __init__(self, state, answers):
        self.path = os.path.join(state, "torvelind.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(4)
        self.answers = answers
        self.asked = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                data = b""
                while not data.endswith(b"\n"):
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                command = json.loads(data)["command"]
                self.asked.append(command)
                answer = self.answers.get(command, {"ok": False, "error": "unknown command"})
                conn.sendall(json.dumps(answer).encode() + b"\n")

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join(10)
        os.unlink(self.path)


def refused_before_prompt(env, want):
    """initialize-existing-account ends with error want before it shows the identity or asks."""
    r = PtyRun(env, "remote", "initialize-existing-account")
    code, text, _ = r.finish()
    check(code == 1 and f"error: {want}" in text, f"{want[:40]}: {text!r}")
    check("Confirmation" not in text, f"{want[:40]}: prompted: {text!r}")


def initialize(env, confirmation, phrase=None, interrupt=None):
    """One run of initialize-existing-account typing confirmation (and phrase); interrupt sends
    that signal instead of the phrase once its prompt shows."""
    r = PtyRun(env, "remote", "initialize-existing-account")
    check(r.read_until(b"Confirmation: "), f"confirmation prompt: {r.out!r}")
    r.type(confirmation)
    if phrase is not None or interrupt is not None:
        check(r.read_until(b"24-word recovery phrase: "), f"phrase prompt: {r.out!r}")
        if interrupt is not None:
            r.proc.send_signal(interrupt)
        else:
            r.type(phrase)
    code, text, mode = r.finish()
    restored = mode[3] & (termios.ECHO | termios.ICANON | termios.ISIG)
    check(restored == (termios.ECHO | termios.ICANON | termios.ISIG),
          f"terminal mode restored after {confirmation[:30]!r}")
    return code, text


def main():
    top = tempfile.mkdtemp(prefix="torvelin-remote-cli-")
    try:
        home = f"{top}/home"
        os.makedirs(home)
        env = {"HOME": home, "PATH": f"{top}/no-tools", "LANG": "C.UTF-8",
               "TORVELIN_FAKEREMOTE_STATUS": STATUS}
        plugins = f"{top}/opt"
        os.makedirs(plugins)
        exe = f"{plugins}/torvelin-cloud-plugin"
        shutil.copy(DOUBLE, exe)
        os.chmod(exe, 0o755)
        release = sign(exe)
        state = f"{home}/.torvelin/state"

        # The product program's compiled trust holds no test key: it refuses the double.
        r = run(RELEASE_BIN, env, "remote", "verify", exe)
        check(r.returncode == 1, "release program refuses the test-signed double")
        check(b"remote manifest signature invalid" in r.stderr, r.stderr.decode())

        # setup --cloud runs remote install as its child with the three trust values; the
        # daemon's install fails here for want of systemctl, after the plug-in is installed.
        r = run(TESTKEY_BIN, env, "setup", "--yes", "--install", "--open=no", "--tray=no",
                "--web=no", "--dir", home, "--cloud", exe, "--cloud-initial-sequence", "1",
                "--cloud-initial-rollback-floor", "1", "--cloud-initial-inventory-sha256",
                release["inventorySha256"])
        out = r.stdout.decode()
        check("→ Installing the Torvelin Cloud plugin…\n" in out, out)
        check(f"Remote plugin installed: {exe}\n" in out, out + r.stderr.decode())
        check("Accepted release: 1.4.0 (sequence 1, rollback floor 1)\n" in out, out)
        with open(f"{state}/config.json") as f:
            cfg = json.load(f)
        check(cfg["remote"]["executable"] == exe and cfg["remote"]["enabled"] is True, str(cfg))
        check(os.listdir(f"{state}/remote-plugin-trust"), "pin written")
        # Without systemctl setup starts the daemon itself: stop it, so that nothing of this
        # test outlives it; stand-ins answer the control requests below.
        status = run(TESTKEY_BIN, env, "daemon", "status").stdout.decode()
        pids = [int(line.split()[1]) for line in status.splitlines() if "pid:" in line]
        r = run(TESTKEY_BIN, env, "daemon", "stop")
        check(r.returncode == 0, "daemon stop: " + r.stderr.decode())
        for pid in pids:
            check(wait_gone(pid), f"daemon {pid} still runs")
        chain = f"{state}/identity/account/chain.cbor"

        # Redirected input: refused before anything else.
        r = run(TESTKEY_BIN, env, "remote", "initialize-existing-account")
        check(r.stderr.decode() ==
              "error: existing-account initialization requires an interactive local terminal\n",
              r.stderr.decode())
        r = run(TESTKEY_BIN, env, "remote", "recover")
        check(r.stderr.decode() ==
              "error: recovery with the phrase requires an interactive local terminal\n",
              r.stderr.decode())

        # The daemon's first run made the device keys. Without them nothing is read from the
        # terminal; with no secret store at all, the same text, not the store's own error.
        no_keys = ("this device has no device keys yet: start the daemon once (torvelin daemon "
                   "start), which makes them, then run this command again; no identity state was "
                   "written")
        for name in ("x25519", "ed25519"):
            key = f"{home}/.torvelin/secrets/_device/{name}"
            check(os.path.isfile(key), "the daemon's first run made " + name)
            os.remove(key)
        refused_before_prompt(env, no_keys)
        shutil.rmtree(f"{home}/.torvelin/secrets", ignore_errors=True)
        refused_before_prompt(env, no_keys)

        write_device_keys(f"{home}/.torvelin/secrets")
        # Whether the relay already holds the account's trust anchor is asked of the running
        # daemon: without one, or when it cannot say, nothing is decided and nothing written.
        refused_before_prompt(env, "the daemon is not running: start it (torvelin daemon start) "
                              "so that this command can ask the relay whether the account "
                              "already has a trust root; no identity state was written")
        anchor_cases = [
            ({"ok": True, "data": {"found": True, "account_id": "acct-1", "blob": "AQID"}},
             "account acct-1 already has a trust root at the relay, made by another device; a "
             "second one is never made: this device joins the account's trust chain instead "
             "(torvelin remote join request, then approve it on a device of the account), or, "
             "when it was a device of the account before, recovers with the recovery phrase "
             "(torvelin remote recover); no identity state was written"),
            ({"ok": False, "error": "daemon: remote plugin reconnecting"},
             "ask the relay for the account's trust root: daemon: remote plugin reconnecting; "
             "no identity state was written"),
            ({"ok": True, "data": "generation activation requested"},
             "ask the relay for the account's trust root: malformed answer; no identity state "
             "was written"),
        ]
        for answer, want in anchor_cases:
            daemon = FakeDaemon(state, {"remote-trust-anchor": answer})
            try:
                refused_before_prompt(env, want)
            finally:
                daemon.close()
            check(daemon.asked == ["remote-trust-anchor"], str(daemon.asked))
            check(not os.path.exists(chain), f"{want[:40]} wrote")
        daemon = FakeDaemon(state, {
            "remote-trust-anchor": {"ok": True, "data": {"found": False, "account_id": "",
                                                         "blob": ""}},
            "generation-activation-request": {"ok": True,
                                              "data": "generation activation requested"}})
        unavailable = "read typed confirmation: interactive input unavailable"
        mismatch = "typed confirmation did not match; no identity state was written"
        cases = [
            (b"\x03", unavailable),
            (b"INITIALIZE ACCOUNT acct-2\r", mismatch),
            (b"initialize account acct-1\r", mismatch),
            (b"INITIALIZE ACCOUNT  acct-1\r", mismatch),
            (b"a" * 512 + b"\r", mismatch),
            (b"a" * 513, unavailable),
        ]
        for typed, want in cases:
            code, text = initialize(env, typed)
            check(code == 1 and f"error: {want}" in text, f"{typed[:40]!r}: {text!r}")
            check("Existing paired cloud identity:\r\n  Account: acct-1\r\n  Device:  dev-1" in
                  text, text)
            check(not os.path.exists(chain), f"{typed[:40]!r} wrote")

        phrase = Mnemonic("english").generate(strength=256)
        check(len(phrase.split()) == 24, phrase)
        # Ctrl+C and SIGTERM at the phrase prompt; backspaces at an empty prompt and after a
        # stray letter take nothing of the confirmation.
        code, text = initialize(env, b"\x7f" + CONFIRM + b"x\x7f\r", b"\x03")
        check(code == 1 and "error: read recovery phrase: interactive input unavailable" in text,
              text)
        code, text = initialize(env, CONFIRM + b"\r", interrupt=signal.SIGTERM)
        check(code == -signal.SIGTERM, f"SIGTERM: {code} {text!r}")

        code, text = initialize(env, CONFIRM + b"\r", phrase.encode() + b"\r")
        check(code == 0, text)
        check("Existing-account trust root installed successfully.\r\n" in text, text)
        check("Generation activation requested from the running daemon." in text, text)
        check(daemon.asked[-2:] == ["remote-trust-anchor", "generation-activation-request"],
              str(daemon.asked))
        words = phrase.split()
        for a, b in zip(words, words[1:]):
            check(f"{a} {b}" not in text, f"phrase words {a} {b} echoed")
        check(os.path.isfile(chain), "trust root installed")
        daemon.close()
    finally:
        shutil.rmtree(top, ignore_errors=True)
    if FAILURES:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
