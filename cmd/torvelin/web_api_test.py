#!/usr/bin/python3
"""The daemon's web API and live event stream end to end: curl and raw sockets against the built
daemon in a temporary HOME. Usage: web_api_test.py TORVELIN"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_cli_test as w  # noqa: E402  (takes the program from sys.argv)

KEEPALIVE_PERIOD = 25.0


class Stream:
    """One raw connection to GET /api/events/stream."""

    def __init__(self, port, host, cookie, rcvbuf=0):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.s.connect(("127.0.0.1", port))
        self.s.sendall(("GET /api/events/stream HTTP/1.1\r\nHost: %s\r\nCookie: %s\r\n"
                        "Last-Event-ID: 5\r\n\r\n" % (host, cookie)).encode())
        self.got = b""
        self.arrivals = []  # (monotonic time, length of got after that read)
        self.opened = time.monotonic()

    def read_until(self, needle, timeout=10.0):
        end = time.monotonic() + timeout
        while needle not in self.got and time.monotonic() < end:
            self.s.settimeout(max(0.05, end - time.monotonic()))
            try:
                b = self.s.recv(65536)
            except socket.timeout:
                break
            if not b:
                break
            self.got += b
            self.arrivals.append((time.monotonic(), len(self.got)))
        return needle in self.got

    def arrived(self, needle):
        """When the read that completed the first needle in got returned."""
        end = self.got.index(needle) + len(needle)
        return next(t for t, n in self.arrivals if n >= end)

    def status(self):
        self.read_until(b"\r\n\r\n")
        return w.parse_reply(self.got).status

    def close(self):
        self.s.close()


class WebAPITest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="web-api-e2e-")
        home, work = w.make_home(cls.tmp, '{"tray": {"enabled": false}, "web": {}}')
        # Both agents already hold content of their own.
        os.makedirs(os.path.join(home, ".claude"))
        with open(os.path.join(home, ".claude", "CLAUDE.md"), "w") as f:
            f.write("# Claude's notes\n")
        os.makedirs(os.path.join(home, ".codex"))
        with open(os.path.join(home, ".codex", "AGENTS.md"), "w") as f:
            f.write("# Codex's notes\n")
        cls.home = home
        cls.d = w.Daemon(home, work)
        cls.d.start()
        cls.info = cls.d.wait_web()
        cls.port = cls.info["port"]
        cls.origin = cls.info["origin"]
        cls.host = cls.origin[len("http://"):]
        cls.config = os.path.join(cls.d.state, "config.json")
        cls.csrf, cls.cookie = w.sign_in(cls.d, cls.origin)

    @classmethod
    def tearDownClass(cls):
        cls.d.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def api(self, method, path, body=None):
        hs = ["Origin: " + self.origin, "X-CSRF-Token: " + self.csrf]
        if body is not None:
            hs.append("Content-Type: application/json")
        r = w.curl(self.origin + path, method=method, cookie=self.cookie, headers=hs, data=body)
        is_json = (r.header("content-type") or "").startswith("application/json")
        return r, (json.loads(r.body) if is_json and r.body.strip() else None)

    def file_config(self):
        with open(self.config) as f:
            return json.load(f)

    def test_01_stream_sees_an_edit_and_keepalives(self):
        # curl -N: the stream opens at once, before any event.
        proc = subprocess.Popen(
            ["curl", "-sS", "-N", "--noproxy", "*", "-H", "Cookie: " + self.cookie,
             self.origin + "/api/events/stream"], stdout=subprocess.PIPE)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(iter(proc.stdout.readline, b"")))
        reader.start()
        raw = Stream(self.port, self.host, self.cookie)
        try:
            self.assertEqual(raw.status(), 200)
            head = w.parse_reply(raw.got)
            self.assertEqual(head.header("content-type"), "text/event-stream")
            self.assertEqual(head.header("cache-control"), "no-cache, no-transform")
            self.assertEqual(head.header("x-accel-buffering"), "no")
            # Each stream subscribes only after it has sent its header, and nothing tells when:
            # edit until both have seen an edit's event, a new line each round.
            synced = b"event: artifact.synced\n"
            end = time.monotonic() + 30
            for n in range(1, 1000):
                with open(os.path.join(self.home, ".claude", "CLAUDE.md"), "a") as f:
                    f.write("- prefer small commits (%d)\n" % n)
                seen = raw.read_until(synced, 2) and w.wait_for(lambda: synced in lines, 2)
                if seen or time.monotonic() > end:
                    break
            self.assertTrue(synced in raw.got, (n, raw.got))
            frame = raw.got[raw.got.index(b"id: "):]
            id_line, event_line, data_line = frame.split(b"\n")[:3]
            self.assertRegex(id_line, rb"^id: \d+$")
            data = json.loads(data_line[len(b"data: "):])
            self.assertEqual((data["source"], data["agent"], data["action"], data["origin"]),
                             ("claude-code", "claude-code", "synced", "local"))
            self.assertTrue(data["sourcePath"].endswith("/.claude/CLAUDE.md"), data)
            self.assertTrue(synced in lines, lines)
            # The keepalive comes on its period, counted from the stream's opening: no sooner
            # than a period after the connection was made, and within a few seconds of a period
            # after the stream's header arrived, however long a loaded daemon took to answer.
            self.assertTrue(raw.read_until(b": keepalive\n\n", KEEPALIVE_PERIOD + 5))
            keepalive = raw.arrived(b": keepalive\n\n")
            self.assertGreater(keepalive - raw.opened, KEEPALIVE_PERIOD - 1.5)
            self.assertLess(keepalive - raw.arrived(b"\r\n\r\n"), KEEPALIVE_PERIOD + 3)
        finally:
            raw.close()
            proc.terminate()
            proc.wait()
            reader.join()
            proc.stdout.close()

    def test_02_stream_slots(self):
        streams = []
        try:
            for i in range(8):
                s = Stream(self.port, self.host, self.cookie)
                streams.append(s)
                self.assertEqual(s.status(), 200, i)
            ninth = Stream(self.port, self.host, self.cookie)
            reply = (ninth.status(), ninth.read_until(b"too many streams\n"))
            head = w.parse_reply(ninth.got)
            self.assertEqual(reply, (429, True))
            self.assertEqual(head.header("retry-after"), "1")
            self.assertEqual(head.header("content-type"), "text/plain; charset=utf-8")
            ninth.close()
            streams.pop().close()
            admitted = None
            for _ in range(50):  # the slot comes back as the closed stream's handler returns
                s = Stream(self.port, self.host, self.cookie)
                if s.status() == 200:
                    admitted = s
                    break
                s.close()
                time.sleep(0.1)
            self.assertIsNotNone(admitted)
            streams.append(admitted)
            # Without a session the stream is refused by the guard, in plain text.
            r = w.curl(self.origin + "/api/events/stream")
            self.assertEqual((r.status, r.body), (401, b"unauthorized\n"))
        finally:
            for s in streams:
                s.close()

    def test_03_daemon_and_onboarding(self):
        r, body = self.api("GET", "/api/daemon")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("content-type"), "application/json; charset=utf-8")
        self.assertEqual(list(body), ["version", "pid", "watchedDir", "paused", "uptime", "state",
                                      "pendingImports", "remote"])
        self.assertEqual(body["pid"], self.d.proc.pid)
        self.assertEqual(body["watchedDir"], self.d.work)
        self.assertEqual(body["remote"], {"configured": False, "enabled": False,
                                          "conn_state": "unconfigured", "restart_count": 0})
        r, body = self.api("POST", "/api/daemon/pause")
        self.assertEqual((r.status, body), (200, {"paused": True}))
        self.assertEqual(self.api("GET", "/api/daemon")[1]["state"], "paused")
        with open(os.path.join(self.d.state, "sync-pause.json")) as f:
            self.assertTrue(json.load(f)["global"]["paused"])  # seen by the engine, tray and CLI
        r, body = self.api("POST", "/api/daemon/resume")
        self.assertEqual((r.status, body), (200, {"paused": False}))
        self.assertFalse(self.api("GET", "/api/daemon")[1]["paused"])
        r, body = self.api("GET", "/api/onboarding/state")
        self.assertEqual([s["id"] for s in body["steps"]], ["install-daemon", "detect-agents", "first-sync"])
        self.assertTrue(body["steps"][1]["complete"])
        # A refusal of the CSRF guard stays plain text.
        r = w.curl(self.origin + "/api/daemon/pause", method="POST", cookie=self.cookie)
        self.assertEqual((r.status, r.body), (403, b"origin mismatch\n"))

    def test_04_switches(self):
        cases = [
            ("POST", "/api/sync/all", "{}", 200, {"all": False}),
            ("POST", "/api/sync/agents/codex", '{"Enabled": true, "other": 1}', 200, None),
            ("POST", "/api/sync/all", "{", 400, "invalid JSON: "),
            ("POST", "/api/sync/agents/codex", '{"enabled": "yes"}', 400, "invalid JSON: "),
            ("POST", "/api/sync/agents/codex", "", 400, "invalid JSON: "),
            ("GET", "/api/sync/agents/codex", None, 405, None),
        ]
        for method, path, data, want, expect in cases:
            r, body = self.api(method, path, data)
            self.assertEqual(r.status, want, (path, data, r.body))
            if isinstance(expect, str):
                self.assertEqual(body["code"], "validation")
                self.assertTrue(body["error"].startswith(expect), body)
            elif isinstance(expect, dict):
                for k, v in expect.items():
                    self.assertEqual(body[k], v)
        self.assertEqual(self.file_config()["sync"], {"agents": {"codex": True}})
        r, body = self.api("GET", "/api/sync")
        self.assertEqual(body, {"all": False, "agents": {"codex": True}})

        # A name the agent registry does not know is refused and stores nothing.
        r, body = self.api("POST", "/api/sync/agents/x%2Fy", '{"enabled": true}')
        self.assertEqual((r.status, body["code"]), (404, "not_found"))
        self.assertEqual(self.file_config()["sync"], {"agents": {"codex": True}})

        # Twenty requests at once over the known agents, with `torvelin sync enable` changing the
        # same file beside them.
        errors = []
        known = ["claude-code", "codex", "kilo", "hermes", "openclaw"]

        def web(i):
            r, _ = self.api("POST", "/api/sync/agents/" + known[i % len(known)],
                            '{"enabled": true}')
            if r.status != 200:
                errors.append(r.body)

        def cli(i):
            code, _, err = self.d.cli("sync", "enable", "cli-%d" % i)
            if code != 0:
                errors.append(err)
        threads = [threading.Thread(target=web, args=(i,)) for i in range(20)]
        threads += [threading.Thread(target=cli, args=(i,)) for i in range(5)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        agents = self.file_config()["sync"]["agents"]
        for name in known:
            self.assertTrue(agents.get(name), agents)
        for i in range(5):
            self.assertTrue(agents.get("cli-%d" % i), agents)
        # Turning the overall switch on starts one re-fan-out, logged with its target.
        r, body = self.api("POST", "/api/sync/all", '{"enabled": true}')
        self.assertEqual((r.status, body["all"]), (200, True))
        self.assertTrue(w.wait_for(
            lambda: '"fan-out backfill complete (gate enabled)"' in self.d.log() and
            '"target":"all"' in self.d.log(), 15), self.d.log()[-3000:])

    def test_05_config(self):
        r, body = self.api("GET", "/api/config/raw-path")
        self.assertEqual(body, {"path": self.config})
        r, body = self.api("GET", "/api/config")
        self.assertEqual(r.status, 200)
        for section in ("tray", "web", "remote", "sync"):
            self.assertIn(section, body)
        cases = [
            ('{"hermesWatchInterval": "5s"}', 200, None),
            ('{"snapshotMaxAgeMemory": 30, "logLevel": "verbose"}', 200, None),
            ('{"web": {"port": 8080.9, "bind": "0.0.0.0"}}', 200, None),
            ('{"hermesWatchInterval": "30"}', 400,
             "config: hermesWatchInterval: expected duration string or number of seconds, got string"),
            ('{"web": "x"}', 400, "config: web: expected object, got string"),
            ('{"tray": {"enabled": "no"}}', 400, "config: tray.enabled: expected bool, got string"),
            ('{"dir": "/tmp"}', 400, "key not allowed in PATCH /api/config: dir"),
            ("{}", 400, "patch body must contain at least one key"),
            ("null", 400, "patch body must contain at least one key"),
            ("[1]", 400, "invalid JSON: "),
            ("not json", 400, "invalid JSON: "),
            ('{"snapshotCadenceMemory": 1e300}', 400, "config: snapshotCadenceMemory: 1e300 out of range"),
            ('{"web": {"port": 70000}}', 400, "config: web.port: 70000 out of range [0, 65535]"),
            ('{"snapshotMaxAgeTool": 1e12}', 400, "config: snapshotMaxAgeTool: 1e12 out of range (seconds)"),
        ]
        for data, want, text in cases:
            before = self.file_config()
            r, body = self.api("PATCH", "/api/config", data)
            self.assertEqual(r.status, want, (data, r.body))
            if want == 200:
                self.assertEqual(body, {"updated": json.loads(data)})
                continue
            self.assertEqual(body["code"], "validation")
            if text.endswith(": "):
                self.assertTrue(body["error"].startswith(text), body)
            else:
                self.assertEqual(body["error"], text)
            self.assertEqual(self.file_config(), before, data)  # nothing written
        cfg = self.file_config()
        self.assertEqual(cfg["hermesWatchInterval"], 5_000_000_000)
        self.assertEqual(cfg["snapshotMaxAgeMemory"], 30_000_000_000)
        self.assertEqual(cfg["logLevel"], "verbose")
        self.assertEqual(cfg["web"], {"port": 8080})
        self.assertEqual(oct(os.stat(self.config).st_mode & 0o777), "0o600")

    def test_06_sigterm_with_open_streams_and_a_re_fan_out(self):
        streams = [Stream(self.port, self.host, self.cookie) for _ in range(3)]
        try:
            for s in streams:
                self.assertEqual(s.status(), 200)
            self.assertEqual(self.api("POST", "/api/sync/all", '{"enabled": false}')[0].status, 200)
            self.assertEqual(self.api("POST", "/api/sync/all", '{"enabled": true}')[0].status, 200)
            start = time.monotonic()
            self.d.stop()
            took = time.monotonic() - start
            self.assertEqual(self.d.proc.returncode, 0, self.d.stderr())
            # Open streams end with the serve context instead of holding the 5 s grace.
            self.assertLess(took, 4.0)
            for s in streams:
                self.assertTrue(s.read_until(b"0\r\n\r\n", 2), s.got[-200:])
            self.assertIn('"msg":"daemon stopping"', self.d.log())
        finally:
            for s in streams:
                s.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
