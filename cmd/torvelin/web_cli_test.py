#!/usr/bin/python3
"""The local web server of the built daemon, end to end: curl for the requests a client makes,
raw sockets for the malformed and slow ones. Usage: web_cli_test.py TORVELIN"""

import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PROGRAM = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else ""
SECURITY_HEADERS = {
    "content-security-policy": "default-src 'self'; script-src 'self'; style-src 'self' "
    "'unsafe-inline'; connect-src 'self'; img-src 'self' data:; font-src 'self'; object-src "
    "'none'; frame-ancestors 'none'; base-uri 'self'; form-action 'self'",
    "x-content-type-options": "nosniff",
    "referrer-policy": "no-referrer",
    "cross-origin-resource-policy": "same-origin",
    "x-frame-options": "DENY",
}
# What / answers: the dashboard's index page, or the placeholder of a build without it.
DASHBOARD_STATUSES = (200, 503)


def make_home(tmp, config_text):
    """A home and a work folder under tmp whose settings file holds config_text."""
    home, work = os.path.join(tmp, "home"), os.path.join(tmp, "work")
    os.makedirs(os.path.join(home, ".torvelin", "state"), mode=0o700)
    os.makedirs(work)
    with open(os.path.join(home, ".torvelin", "state", "config.json"), "w") as f:
        f.write(config_text)
    return home, work


def wait_for(cond, timeout=20.0, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(step)
    return cond()


class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        vals = self.headers.get(name.lower(), [])
        return vals[0] if vals else None


def parse_reply(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and len(lines[0].split()) > 1 else 0
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.setdefault(k.strip().lower(), []).append(v.strip())
    return Reply(status, headers, body)


class Daemon:
    """One HOME with a daemon in it."""

    def __init__(self, home, work, port=0):
        self.home, self.work = home, work
        self.state = os.path.join(home, ".torvelin", "state")
        self.env = {"HOME": home, "PATH": home + "/bin:/usr/bin:/bin", "LANG": "C.UTF-8"}
        self.proc = None
        self.err_path = None
        self.runs = 0

    def start(self):
        self.runs += 1
        self.err_path = os.path.join(self.home, "stderr-%d" % self.runs)
        pi = os.path.join(self.state, "portinfo.json")
        before = os.stat(pi).st_mtime_ns if os.path.exists(pi) else None
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(
                [PROGRAM, "daemon", "serve", "--dir", self.work, "--no-initial-backup",
                 "--quiet", "100ms", "--project-scan-interval", "0"],
                env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)

    def wait_web(self, before_mtime=None):
        pi = os.path.join(self.state, "portinfo.json")

        def ready():
            if self.proc.poll() is not None:
                raise AssertionError("daemon exited: " + self.stderr() + self.log())
            if not os.path.exists(pi) or os.stat(pi).st_mtime_ns == before_mtime:
                return None
            return '"msg":"daemon ready"' in self.log()
        assert wait_for(ready), self.stderr() + self.log()
        with open(pi) as f:
            return json.load(f)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def stderr(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def log(self):
        p = os.path.join(self.home, ".torvelin", "logs", "torvelind.log")
        if not os.path.exists(p):
            return ""
        with open(p, errors="replace") as f:
            return f.read()

    def cli(self, *args):
        r = subprocess.run([PROGRAM, *args], env=self.env, capture_output=True, text=True,
                           timeout=60)
        return r.returncode, r.stdout, r.stderr


def curl(url, *args, method=None, host=None, cookie=None, headers=(), data=None,
         target=None, timeout=15):
    cmd = ["curl", "-sS", "-i", "--max-time", str(timeout), "--noproxy", "*"]
    if method:
        cmd += ["-X", method]
    if host is not None:
        cmd += ["-H", "Host: " + host if host else "Host:"]
    if cookie:
        cmd += ["-H", "Cookie: " + cookie]
    for h in headers:
        cmd += ["-H", h]
    if data is not None:
        cmd += ["--data-binary", data]
    if target:
        cmd += ["--request-target", target]
    if method == "HEAD":
        cmd = [c for c in cmd if c not in ("-X", "HEAD")] + ["-I"]
    cmd += list(args) + [url]
    r = subprocess.run(cmd, capture_output=True, timeout=timeout + 5)
    if r.returncode != 0:
        raise AssertionError("curl %s: %s" % (cmd, r.stderr.decode()))
    return parse_reply(r.stdout)


def raw(port, data, timeout=10.0, family=socket.AF_INET, addr="127.0.0.1"):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect((addr, port))
    s.sendall(data)
    out = b""
    try:
        while True:
            b = s.recv(65536)
            if not b:
                break
            out += b
            if b"\r\n\r\n" in out:
                head = parse_reply(out)
                n = int(head.header("content-length") or 0)
                if len(head.body) >= n:
                    break
    except socket.timeout:
        pass
    s.close()
    return parse_reply(out) if out else Reply(0, {}, b"")


def cookies_of(reply):
    out = {}
    for c in reply.headers.get("set-cookie", []):
        name, _, rest = c.partition("=")
        out[name] = rest.split(";")[0]
    return out


def sign_in(daemon, origin):
    """A session with daemon's web server: its CSRF token and the Cookie header holding both."""
    code, out, err = daemon.cli("web", "issue-token")
    assert code == 0, err
    token = out.strip().split("bootstrap=", 1)[1]
    r = curl(origin + "/api/auth/bootstrap", headers=["Content-Type: application/json"],
             data=json.dumps({"token": token}))
    assert r.status == 200, r.body
    c = cookies_of(r)
    csrf = c["__Host-torvelin_csrf"]
    return csrf, "__Host-torvelin_session=%s; __Host-torvelin_csrf=%s" % (
        c["__Host-torvelin_session"], csrf)


class WebServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="web-e2e-")
        # An existing settings file without a web section: the first run shows the notice.
        home, work = make_home(cls.tmp, '{"tray": {"enabled": false}}')
        os.makedirs(os.path.join(home, "bin"))
        # The browser opener: records what it was asked to open.
        cls.opened = os.path.join(home, "opened")
        with open(os.path.join(home, "bin", "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> %s\n" % cls.opened)
        os.chmod(os.path.join(home, "bin", "xdg-open"), 0o755)
        cls.d = Daemon(home, work)
        cls.d.start()
        cls.info = cls.d.wait_web()
        cls.port = cls.info["port"]
        cls.origin = cls.info["origin"]
        cls.host = cls.origin[len("http://"):]

    @classmethod
    def tearDownClass(cls):
        cls.d.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def login(self):
        code, out, err = self.d.cli("web", "issue-token")
        self.assertEqual(code, 0, err)
        url = out.strip()
        self.assertTrue(url.startswith(self.origin + "/?bootstrap="), url)
        token = url.split("bootstrap=", 1)[1]
        r = curl(self.origin + "/api/auth/bootstrap", headers=["Content-Type: application/json"],
                 data=json.dumps({"token": token}))
        self.assertEqual(r.status, 200, r.body)
        c = cookies_of(r)
        return c, "__Host-torvelin_session=%s; __Host-torvelin_csrf=%s" % (
            c["__Host-torvelin_session"], c["__Host-torvelin_csrf"])

    def test_01_portinfo_and_first_run_notice(self):
        pi = os.path.join(self.d.state, "portinfo.json")
        self.assertEqual(stat.S_IMODE(os.stat(pi).st_mode), 0o600)
        with open(pi) as f:
            text = f.read()
        self.assertFalse(text.endswith("\n"))
        self.assertEqual(list(self.info), ["instance_id", "origin", "port", "bind", "started_at",
                                           "version"])
        self.assertRegex(self.info["instance_id"], r"^[a-z2-7]{26}$")
        self.assertEqual(self.origin, "http://torvelin-%s.localhost:%d" % (
            self.info["instance_id"], self.port))
        self.assertEqual(self.info["bind"], "127.0.0.1")
        self.assertRegex(self.info["started_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$")
        code, out, _ = self.d.cli("web", "port")
        self.assertEqual((code, out), (0, "%d\n" % self.port))
        self.assertEqual(self.d.stderr().count("now ships with a local web UI"), 1)
        # Only one record: nothing else beside it names the port.
        self.assertEqual([n for n in os.listdir(self.d.state) if "port" in n], ["portinfo.json"])
        self.assertIn('"msg":"web: local UI listener starting"', self.d.log())

    def test_02_host_checks(self):
        p = self.port
        upper = self.host.upper()
        cases = [
            ("/api/auth/session", self.host, 401),
            ("/api/auth/session", upper, 401),
            ("/", self.host.split(":")[0], 421),
            ("/", "%s:%d" % (self.host.split(":")[0], p + 1), 421),
            ("/", "127.0.0.1:%d" % p, 421),
            ("/", "localhost:%d" % p, 421),
            ("/healthz", "127.0.0.1:%d" % p, 200),
            ("/healthz", "127.0.0.1", 200),
            ("/healthz", "localhost", 200),
            ("/healthz", "LOCALHOST:%d" % p, 200),
            ("/healthz", "[::1]:%d" % p, 200),
            ("/healthz", "[::1]", 200),
            ("/healthz", self.host, 421),
            ("/healthz", "127.0.0.1:%d" % (p + 1), 421),
        ]
        for path, host, want in cases:
            r = curl("http://127.0.0.1:%d%s" % (p, path), host=host)
            self.assertEqual(r.status, want, (path, host, r.body))
            if want == 421:
                self.assertEqual(r.body, b"421 Misdirected Request\n")
                self.assertIsNone(r.header("content-security-policy"))
        h = curl("http://127.0.0.1:%d/healthz" % p, host="127.0.0.1")
        self.assertEqual(h.body, b'{"status":"ok"}\n')
        self.assertEqual(h.header("content-type"), "application/json; charset=utf-8")
        # Host missing, repeated, or an absolute-form target naming another authority.
        base = "GET / HTTP/1.1\r\n%s\r\n"
        self.assertEqual(raw(p, (base % "").encode()).status, 400)
        self.assertEqual(raw(p, (base % ("Host: %s\r\nHost: %s\r\n" % (self.host, self.host))).encode()).status, 400)
        self.assertEqual(curl("http://127.0.0.1:%d/" % p, host=self.host,
                              target="http://evil.example:%d/" % p).status, 421)
        self.assertEqual(curl("http://127.0.0.1:%d/" % p, host="evil.example",
                              target="http://%s/api/auth/session" % self.host).status, 401)
        # curl resolves *.localhost to the loopback itself.
        self.assertIn(curl(self.origin + "/").status, DASHBOARD_STATUSES)

    def test_03_router_and_security_headers(self):
        _, cookie = self.login()
        cases = [
            ("GET", "/api/auth/session", cookie, 200, None),
            ("HEAD", "/api/auth/session", cookie, 200, b""),
            ("GET", "/", None, None, None),
            ("DELETE", "/conflicts/x", None, None, None),
            ("GET", "/api/auth/bootstrap", None, 401, b"unauthorized\n"),
            ("GET", "/api/nothing", None, 401, b"unauthorized\n"),
            ("GET", "/api/nothing", cookie, 404, b"404 page not found\n"),
            # an unknown method reaches the guards and the router as any unsafe one
            ("BREW", "/api/auth/session", cookie, 403, b"origin mismatch\n"),
        ]
        for method, path, ck, want, body in cases:
            r = curl(self.origin + path, method=method, cookie=ck)
            if want is None:  # the dashboard answers every method
                self.assertIn(r.status, DASHBOARD_STATUSES, (method, path, r.body))
            else:
                self.assertEqual(r.status, want, (method, path, r.body))
            if body is not None:
                self.assertEqual(r.body, body, (method, path))
            for k, v in SECURITY_HEADERS.items():
                self.assertEqual(r.header(k), v, (method, path, k))

    def test_04_login_tokens(self):
        code, out, _ = self.d.cli("web", "issue-token")
        token = out.strip().split("bootstrap=", 1)[1]
        self.assertEqual(len(token), 22 + 1 + 43)
        body = json.dumps({"token": token})
        ok = curl(self.origin + "/api/auth/bootstrap", headers=["Content-Type: application/json"], data=body)
        self.assertEqual(ok.status, 200)
        self.assertEqual(json.loads(ok.body)["mode"], "local")
        again = curl(self.origin + "/api/auth/bootstrap", headers=["Content-Type: application/json"], data=body)
        self.assertEqual((again.status, again.body), (401, b"unauthorized\n"))
        # A newer token replaces an older one.
        first = self.d.cli("web", "issue-token")[1].strip().split("bootstrap=", 1)[1]
        second = self.d.cli("web", "issue-token")[1].strip().split("bootstrap=", 1)[1]
        for t, want in [(first, 401), ("x.y", 401), (second, 200)]:
            r = curl(self.origin + "/api/auth/bootstrap", headers=["Content-Type: application/json"],
                     data=json.dumps({"token": t}))
            self.assertEqual(r.status, want, t)

    def test_05_csrf(self):
        c, cookie = self.login()
        csrf = c["__Host-torvelin_csrf"]
        o = "Origin: " + self.origin
        cases = [
            # Past the guards the rules endpoint answers: an empty rule has no name.
            ([o, "X-CSRF-Token: " + csrf, "Sec-Fetch-Site: same-origin"], 400,
             b'{"error":"rule name is required","code":"validation"}\n'),
            (["X-CSRF-Token: " + csrf], 403, b"origin mismatch\n"),
            (["Origin: http://127.0.0.1:%d" % self.port, "X-CSRF-Token: " + csrf], 403, b"origin mismatch\n"),
            ([o, "X-CSRF-Token: " + csrf, "Sec-Fetch-Site: cross-site"], 403, b"cross-site request rejected\n"),
            ([o], 403, b"csrf header missing\n"),
            ([o, "X-CSRF-Token: x" + csrf], 403, b"csrf mismatch\n"),
        ]
        for hs, want, body in cases:
            r = curl(self.origin + "/api/rules", method="POST", cookie=cookie, headers=hs, data="{}")
            self.assertEqual((r.status, r.body), (want, body), hs)
        only_session = "__Host-torvelin_session=" + c["__Host-torvelin_session"]
        r = curl(self.origin + "/api/rules", method="POST", cookie=only_session,
                 headers=[o, "X-CSRF-Token: " + csrf], data="{}")
        self.assertEqual((r.status, r.body), (403, b"csrf cookie missing\n"))

    def test_06_bootstrap_files_and_open(self):
        boot = os.path.join(self.d.state, "web-bootstrap")
        os.makedirs(boot, mode=0o700, exist_ok=True)
        stale = os.path.join(boot, "bootstrap-old.html")
        other = os.path.join(boot, "keep.html")
        for p in (stale, other):
            with open(p, "w") as f:
                f.write("x")
            os.utime(p, (time.time() - 120, time.time() - 120))
        os.mkdir(os.path.join(boot, "bootstrap-dir.html"))
        code, _, err = self.d.cli("web", "open")
        self.assertEqual(code, 0, err)
        self.assertTrue(wait_for(lambda: os.path.exists(self.opened)))
        with open(self.opened) as f:
            first = f.read().splitlines()[-1]
        self.assertTrue(first.startswith(boot + "/bootstrap-") and first.endswith(".html"), first)
        self.assertEqual(stat.S_IMODE(os.stat(first).st_mode), 0o600)
        self.assertFalse(os.path.exists(stale))
        self.assertTrue(os.path.exists(other))
        self.assertTrue(os.path.isdir(os.path.join(boot, "bootstrap-dir.html")))
        with open(first) as f:
            page = f.read()
        self.assertIn('action="%s/api/auth/bootstrap-form"' % self.origin, page)
        self.assertIn("form-action %s" % self.origin, page)
        # A second page removes the first at once; logging in with it removes it too.
        self.d.cli("web", "open")
        with open(self.opened) as f:
            second = f.read().splitlines()[-1]
        self.assertNotEqual(first, second)
        self.assertFalse(os.path.exists(first))
        with open(second) as f:
            token = f.read().split('name="token" value="', 1)[1].split('"', 1)[0]
        r = curl(self.origin + "/api/auth/bootstrap-form",
                 headers=["Content-Type: application/x-www-form-urlencoded"], data="token=" + token)
        self.assertEqual(r.status, 200, r.body)
        self.assertIn(b"Authenticated.", r.body)
        self.assertFalse(os.path.exists(second))

    def test_07_revoke_sessions(self):
        _, cookie = self.login()
        self.assertEqual(curl(self.origin + "/api/auth/session", cookie=cookie).status, 200)
        code, out, _ = self.d.cli("web", "revoke-sessions")
        self.assertEqual(code, 0)
        self.assertRegex(out, r"^Revoked [1-9]\d* session\(s\)\.\n$")
        self.assertEqual(curl(self.origin + "/api/auth/session", cookie=cookie).status, 401)

    def test_08_limits(self):
        _, cookie = self.login()
        p = self.port
        # 16 unauthenticated requests that wait for their bodies hold every slot.
        slow = []
        for _ in range(16):
            s = socket.create_connection(("127.0.0.1", p))
            s.sendall(("POST /api/auth/bootstrap-form HTTP/1.1\r\nHost: %s\r\nContent-Type: "
                       "application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\n" % self.host).encode())
            slow.append(s)
        # Refused once the server holds all 16 (a loaded machine may take a while to read them).
        r = wait_for(lambda: (lambda r: r if r.status == 429 else None)(curl(self.origin + "/")), 10)
        self.assertIsNotNone(r, "the 16 waiting requests never filled the slots")
        self.assertEqual((r.status, r.header("retry-after"), r.body), (429, "1", b"too many requests\n"))
        self.assertEqual(curl(self.origin + "/api/auth/session", cookie=cookie).status, 200)
        self.assertEqual(curl("http://127.0.0.1:%d/healthz" % p, host="127.0.0.1").status, 200)
        # A body cut short is refused.
        slow[0].shutdown(socket.SHUT_WR)
        reply = slow[0].recv(4096)
        self.assertTrue(reply.startswith(b"HTTP/1.1 400"), reply)
        for s in slow:
            s.close()
        self.assertTrue(wait_for(lambda: curl(self.origin + "/").status in DASHBOARD_STATUSES, 5))

        # 128 idle connections hold every place; the 129th is served at once, and the oldest idle
        # connection (none of them ever carried a session) is closed to make room for it.
        held = [socket.create_connection(("127.0.0.1", p)) for _ in range(128)]
        time.sleep(0.3)
        late = socket.create_connection(("127.0.0.1", p))
        late.settimeout(5)
        late.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        self.assertTrue(late.recv(4096).startswith(b"HTTP/1.1 200"))
        late.close()
        held[0].settimeout(5)
        self.assertEqual(held[0].recv(4096), b"")
        for s in held:
            s.close()

        # Header limits and deadlines, each followed by a client that is served.
        def request_of(total):
            head = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: "
            pad = total - len(head) - 4
            return (head + "a" * pad + "\r\n\r\n").encode()
        self.assertEqual(len(request_of(16385)), 16385)
        self.assertEqual(raw(p, request_of(16385)).status, 431)
        self.assertEqual(raw(p, request_of(16384)).status, 200)
        t = socket.create_connection(("127.0.0.1", p))
        t.settimeout(8)
        start = time.monotonic()
        got = b""
        for ch in b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n":
            try:
                t.sendall(bytes([ch]))
            except OSError:
                break
            if time.monotonic() - start > 6.5:
                break
            t.settimeout(1.0)
            try:
                got = t.recv(4096)
                if got:
                    break
            except socket.timeout:
                pass
        self.assertTrue(got.startswith(b"HTTP/1.1 408"), got)
        self.assertLess(time.monotonic() - start, 6.5)
        t.close()
        self.assertEqual(curl("http://127.0.0.1:%d/healthz" % p, host="127.0.0.1").status, 200)

    def test_09_restart_ends_sessions(self):
        _, cookie = self.login()
        old_origin = self.origin
        pi = os.path.join(self.d.state, "portinfo.json")
        before = os.stat(pi).st_mtime_ns
        self.d.stop()
        self.assertTrue(os.path.exists(pi))  # describes the last run
        self.d.start()
        info = self.d.wait_web(before)
        self.assertNotEqual(info["origin"], old_origin)
        self.assertEqual(curl(info["origin"] + "/api/auth/session", cookie=cookie).status, 401)
        self.assertEqual(self.d.stderr().count("now ships with a local web UI"), 0)
        type(self).info, type(self).origin = info, info["origin"]
        type(self).port, type(self).host = info["port"], info["origin"][len("http://"):]


class DisabledTest(unittest.TestCase):
    def test_web_disabled_serves_nothing(self):
        tmp = tempfile.mkdtemp(prefix="web-off-")
        try:
            home, work = make_home(
                tmp, json.dumps({"tray": {"enabled": False}, "web": {"enabled": False}}))
            d = Daemon(home, work)
            d.start()
            try:
                self.assertTrue(wait_for(lambda: '"msg":"daemon ready"' in d.log()), d.log())
                code, _, err = d.cli("web", "issue-token")
                self.assertNotEqual(code, 0)
                self.assertIn("web UI not running", err)
                self.assertFalse(os.path.exists(os.path.join(d.state, "portinfo.json")))
                self.assertNotIn("now ships with a local web UI", d.stderr())
            finally:
                d.stop()
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


class HeldSecondFamilyTest(unittest.TestCase):
    """[::1]:P held by another user: the server must not serve P on 127.0.0.1 alone."""

    def test_held_v6_port_fails_the_start(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run the holder of [::1]:P as uid 65534")
        if not socket.has_ipv6:
            self.skipTest("no IPv6")
        try:
            probe = socket.socket(socket.AF_INET6)
            probe.bind(("::1", 0))
            port = probe.getsockname()[1]
            probe.close()
        except OSError as e:
            self.skipTest("no IPv6 loopback: %s" % e)
        holder = subprocess.Popen(
            ["/usr/bin/python3", "-c",
             "import os,socket,sys,time\nos.setgid(65534)\nos.setuid(65534)\n"
             "s=socket.socket(socket.AF_INET6)\ns.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)\n"
             "s.bind(('::1', %d))\ns.listen(8)\nprint('ok', flush=True)\ntime.sleep(120)" % port],
            stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "ok")
            tmp = tempfile.mkdtemp(prefix="web-held-")
            home, work = make_home(
                tmp, json.dumps({"tray": {"enabled": False}, "web": {"port": port}}))
            d = Daemon(home, work)
            d.start()
            try:
                self.assertTrue(wait_for(lambda: "web: server exited unexpectedly" in d.log()),
                                d.log())
                self.assertIn("[::1]:%d" % port, d.log())
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", port), timeout=2).close()
                self.assertFalse(os.path.exists(os.path.join(d.state, "portinfo.json")))
                code, _, err = d.cli("web", "issue-token")
                self.assertNotEqual(code, 0)
                # The command says why the web UI is not running, and so does status.
                self.assertIn("web UI not running: ", err)
                self.assertIn("address already in use", err)
                code, out, _ = d.cli("status")
                self.assertIn("Web UI: not running: ", out)
            finally:
                d.stop()
                shutil.rmtree(tmp, ignore_errors=True)
        finally:
            holder.kill()
            holder.wait()


if __name__ == "__main__":
    unittest.main(verbosity=2)
