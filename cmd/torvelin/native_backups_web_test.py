#!/usr/bin/python3
"""Native backups through the built daemon's web API in a temporary HOME where Claude Code and
Codex hold their own content: a restore whose client hangs up once the first file is staged runs
to its end, leaves nothing half written in the agent's folder and releases its lease, so the next
restore works. Usage: native_backups_web_test.py TORVELIN"""

import hashlib
import json
import os
import shutil
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_cli_test as w  # noqa: E402  (takes the program from sys.argv)

# Files the restore leaves behind when it stops halfway (staged copies and moved-out originals).
RESTORE_PREFIXES = (".torvelin-restore-verified-", ".torvelin-restore-rollback-")
# Enough Claude Code files that staging them takes a while after the first one.
NOTES = 24
NOTE_BYTES = 2 << 20


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def tree(root):
    """Every regular file below root (relative path -> sha256) and the restore's leftovers."""
    out, left = {}, []
    for d, _, names in os.walk(root):
        for n in names:
            rel = os.path.relpath(os.path.join(d, n), root)
            try:
                if not n.startswith(RESTORE_PREFIXES):
                    out[rel] = sha(os.path.join(d, n))
                    continue
            except FileNotFoundError:
                pass  # renamed by a restore meanwhile: one still in progress
            left.append(rel)
    return out, left


def leftovers(root):
    return [n for _, _, names in os.walk(root) for n in names if n.startswith(RESTORE_PREFIXES)]


class NativeBackupsWebTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="native-backups-web-")
        cls.home, work = w.make_home(cls.tmp, '{"tray": {"enabled": false}, "web": {}}')
        cls.claude = os.path.join(cls.home, ".claude")
        os.makedirs(os.path.join(cls.claude, "notes"))
        with open(os.path.join(cls.claude, "CLAUDE.md"), "w") as f:
            f.write("# Claude's notes\n")
        # Fixed bytes, different in every file (a fixed seed, no randomness).
        for i in range(NOTES):
            block = hashlib.sha256(b"note %d" % i).digest()
            with open(os.path.join(cls.claude, "notes", "note-%02d.bin" % i), "wb") as f:
                f.write(block * (NOTE_BYTES // len(block)))
        os.makedirs(os.path.join(cls.home, ".codex"))
        with open(os.path.join(cls.home, ".codex", "AGENTS.md"), "w") as f:
            f.write("# Codex's notes\n")
        # Codex is found by its settings file.
        with open(os.path.join(cls.home, ".codex", "config.toml"), "w") as f:
            f.write('model = "o4"\n')
        cls.d = w.Daemon(cls.home, work)
        cls.d.start()
        info = cls.d.wait_web()
        cls.port, cls.origin = info["port"], info["origin"]
        cls.host = cls.origin[len("http://"):]
        cls.csrf, cls.cookie = w.sign_in(cls.d, cls.origin)

    @classmethod
    def tearDownClass(cls):
        cls.d.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def headers(self):
        return ["Origin: " + self.origin, "X-CSRF-Token: " + self.csrf,
                "Content-Type: application/json"]

    def api(self, method, path, body=None, timeout=60):
        r = w.curl(self.origin + path, method=method, cookie=self.cookie, headers=self.headers(),
                   data=None if body is None else json.dumps(body), timeout=timeout)
        return r.status, json.loads(r.body) if r.body.strip() else None

    def backup(self, agent):
        """A manual backup of one agent taken as a job; its identifier."""
        status, job = self.api("POST", "/api/native-backups", {"agents": [agent]})
        self.assertEqual(status, 202, job)

        def finished():
            _, st = self.api("GET", "/api/native-backups/status")
            j = [j for j in st.get("jobs", []) if j["id"] == job["id"]]
            return j and j[0]["state"] != "running" and j[0]
        done = w.wait_for(finished, timeout=60)
        self.assertTrue(done, self.d.log())
        self.assertEqual(done["state"], "succeeded", done)
        return done["backup"]["id"]

    def test_1_every_route_over_the_real_manager(self):
        codex = os.path.join(self.home, ".codex", "AGENTS.md")
        r = w.curl(self.origin + "/api/native-backups/status", cookie=self.cookie,
                   headers=self.headers())
        self.assertEqual(r.status, 200, r.body)
        # The keys in the order the dashboard reads them (no jobs yet: the key is left out).
        st = json.loads(r.body, object_pairs_hook=lambda pairs: pairs)
        self.assertEqual([k for k, _ in st], ["safety", "schedule", "retention", "cloud"])
        st = dict((k, v) for k, v in st)
        self.assertEqual([dict(a)["agent"] for a in st["safety"]], ["claude-code", "codex"])
        self.assertEqual([k for k, _ in st["safety"][0]][:2],
                         ["agent", "state"])
        self.assertEqual(st["schedule"], [("enabled", False), ("intervalMinutes", 1440),
                                          ("destination", "local")])
        self.assertEqual(st["retention"], [("perAgent", [("claude-code", 5), ("codex", 5)])])
        self.assertEqual([k for k, _ in st["cloud"]][:3], ["configured", "paired", "available"])

        backup_id = self.backup("codex")
        self.assertIn(backup_id, [b["id"] for b in self.api("GET", "/api/native-backups")[1]])
        _, st = self.api("GET", "/api/native-backups/status")
        job = st["jobs"][0]
        self.assertEqual(list(job)[:4], ["id", "kind", "state", "destination"])
        self.assertEqual((job["kind"], job["destination"], job["agents"]),
                         ("manual", "local", ["codex"]))
        # A finished job is not changed by a cancel; an unknown one is refused.
        self.assertEqual(self.api("POST", "/api/native-backups/jobs/cancel",
                                  {"jobId": job["id"]}), (200, job))
        status, err = self.api("POST", "/api/native-backups/jobs/cancel", {"jobId": "nope"})
        self.assertEqual((status, err["error"]), (400, 'backup job "nope" not found'))

        status, err = self.api("PUT", "/api/native-backups/schedule",
                               {"enabled": True, "intervalMinutes": 153722868})
        self.assertEqual(status, 400, err)
        self.assertEqual(err["error"],
                         "intervalMinutes must be at most 153722867 (got 153722868)")
        status, sched = self.api("PUT", "/api/native-backups/schedule",
                                 {"enabled": True, "intervalMinutes": 60,
                                  "agents": ["codex", "claude-code"]})
        self.assertEqual(status, 200, sched)
        self.assertEqual((sched["agents"], sched["destination"]), (["claude-code", "codex"],
                                                                   "local"))
        self.assertIn("nextRunAt", sched)
        kept = {"perAgent": {"claude-code": 5, "codex": 2}}
        self.assertEqual(self.api("PUT", "/api/native-backups/retention",
                                  {"perAgent": {"codex": 2}}), (200, kept))
        _, st = self.api("GET", "/api/native-backups/status")
        self.assertEqual(st["retention"], kept)
        self.assertEqual(st["schedule"]["intervalMinutes"], 60)
        status, over = self.api("POST", "/api/native-backups/override", {"agent": "codex"})
        self.assertEqual((status, over["agent"], over["override"]), (200, "codex", True), over)

        with open(codex, "w") as f:
            f.write("changed by hand\n")
        status, result = self.api("POST", "/api/native-backups/restore",
                                  {"backupId": backup_id, "agent": "codex"})
        self.assertEqual(status, 200, result)
        with open(codex) as f:
            self.assertEqual(f.read(), "# Codex's notes\n")
        status, gone = self.api("DELETE", "/api/native-backups", {"backupId": backup_id})
        self.assertEqual((status, gone["id"]), (200, backup_id), gone)
        self.assertNotIn(backup_id, [b["id"] for b in self.api("GET", "/api/native-backups")[1]])

    def test_2_restore_cut_by_its_client_completes_and_releases_the_lease(self):
        backup_id = self.backup("claude-code")
        snapshot, _ = tree(self.claude)
        # Every file changes after the backup; the restore must bring all of them back.
        with open(os.path.join(self.claude, "CLAUDE.md"), "w") as f:
            f.write("# changed after the backup\n")
        for i in range(NOTES):
            with open(os.path.join(self.claude, "notes", "note-%02d.bin" % i), "r+b") as f:
                f.write(b"changed")
        changed, _ = tree(self.claude)
        self.assertNotEqual(changed, snapshot)

        pre_restores = [b["id"] for b in self.api("GET", "/api/native-backups")[1]]
        body = json.dumps({"backupId": backup_id, "agent": "claude-code"}).encode()
        request = ("POST /api/native-backups/restore HTTP/1.1\r\nHost: %s\r\nCookie: %s\r\n"
                   "%s\r\nContent-Length: %d\r\n\r\n" % (
                       self.host, self.cookie, "\r\n".join(self.headers()), len(body))).encode()
        s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        s.sendall(request + body)
        # The client hangs up as soon as the first staged file shows in the agent's folder.
        self.assertTrue(w.wait_for(lambda: leftovers(self.claude), timeout=60, step=0.002),
                        self.d.log())
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()
        cut = time.monotonic()
        # The restore was still running when its client left.
        self.assertTrue(leftovers(self.claude))

        def ended():
            got, left = tree(self.claude)
            return not left and got in (snapshot, changed) and got
        final = w.wait_for(ended, timeout=60, step=0.01)
        print("restore ended %.0f ms after its client hung up" % ((time.monotonic() - cut) * 1e3))
        # It ran to its end: every file is the backup's, nothing half written is left.
        self.assertEqual(final, snapshot, leftovers(self.claude))

        # The lease was released: the next restore (of the state before the first) runs at once.
        listed = [b["id"] for b in self.api("GET", "/api/native-backups")[1]
                  if b["kind"] == "pre-restore" and b["id"] not in pre_restores]
        self.assertEqual(len(listed), 1, listed)
        status, result = self.api("POST", "/api/native-backups/restore",
                                  {"backupId": listed[0], "agent": "claude-code"})
        self.assertEqual(status, 200, result)
        self.assertTrue(result["files"] and all(f["ok"] for f in result["files"]), result)
        got, left = tree(self.claude)
        self.assertEqual((got, left), (changed, []))


if __name__ == "__main__":
    unittest.main(verbosity=2)
