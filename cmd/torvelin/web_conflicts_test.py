#!/usr/bin/python3
"""The conflicts endpoints end to end with the Claude Code and Codex adapters: curl against the
built daemon in a temporary HOME where both agents' memories were edited apart before the daemon
met them (within its conflict window), so their memory is held in conflict. The conflict is listed
and analysed, bad resolve requests change nothing, and accept-b records one resolution event from
"torvelin:web-resolve" carrying head B's text.
Usage: web_conflicts_test.py TORVELIN"""

import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_cli_test as w  # noqa: E402  (takes the program from sys.argv)

CLAUDE_TEXT = "# Global instructions\n\nBe terse.\n"
CODEX_TEXT = "# Global instructions\n\nBe thorough.\n"


class ConflictsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="web-conflicts-e2e-")
        home, work = w.make_home(cls.tmp, '{"tray": {"enabled": false}, "web": {}, '
                                          '"sync": {"all": true}}')
        for d in (".claude", ".codex"):
            os.makedirs(os.path.join(home, d))
        cls.claude_md = os.path.join(home, ".claude", "CLAUDE.md")
        cls.agents_md = os.path.join(home, ".codex", "AGENTS.md")
        with open(cls.claude_md, "w") as f:
            f.write(CLAUDE_TEXT)
        with open(cls.agents_md, "w") as f:
            f.write(CODEX_TEXT)
        with open(os.path.join(home, ".codex", "config.toml"), "w") as f:
            f.write('model = "o3"\n')  # what makes Codex installed
        with open(os.path.join(home, ".torvelin", "rules.toml"), "w") as f:
            f.write('[[sync.rules]]\nname = "all"\n')
        cls.home = home
        cls.d = w.Daemon(home, work)
        cls.d.start()
        cls.origin = cls.d.wait_web()["origin"]
        cls.csrf, cls.cookie = w.sign_in(cls.d, cls.origin)
        cls.listed = w.wait_for(lambda: cls.get("/api/conflicts")[1], 60)
        assert cls.listed, cls.d.log()[-3000:]

    @classmethod
    def tearDownClass(cls):
        cls.d.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def get(cls, path):
        r = w.curl(cls.origin + path, cookie=cls.cookie)
        return r, json.loads(r.body) if r.body.strip() else None

    def post(self, path, body):
        r = w.curl(self.origin + path, method="POST", cookie=self.cookie, data=body,
                   headers=["Content-Type: application/json", "Origin: " + self.origin,
                            "X-CSRF-Token: " + self.csrf])
        return r, json.loads(r.body) if r.body.strip() else None

    def log_of(self, artifact_id):
        path = os.path.join(self.home, ".torvelin", "store", "events", "memories",
                            artifact_id + ".jsonl")
        with open(path) as f:
            events = [json.loads(line) for line in f if line.strip()]
        for before, after in zip(events, events[1:]):  # the hash chain holds
            self.assertEqual(after["parentHash"], before["hash"])
        return events

    def conflict_files(self):
        """The files of the conflict store but its resolve lock (the first resolve run makes it)."""
        d = os.path.join(self.home, ".torvelin", "state", "conflicts")
        return sorted(n for n in os.listdir(d) if n != ".resolve.lock")

    def test_listed_analysed_and_settled_with_b(self):
        self.assertEqual(len(self.listed), 1, self.listed)
        item = self.listed[0]
        self.assertEqual(item["kind"], "memory")
        self.assertEqual({h["sourceAgent"] for h in item["heads"]}, {"claude-code", "codex"})
        for h in item["heads"]:
            self.assertNotIn("payloadPreview", h)
            self.assertNotIn("fullPayload", h)
        cid = item["artifactId"]

        r, detail = self.get("/api/conflicts/" + cid)
        self.assertEqual(r.status, 200)
        analysis = detail["analysis"]
        self.assertEqual(analysis["summary"],
                         "Text differs at line 3. Head A has 4 lines; Head B has 4.")
        texts = {"claude-code": "Be terse.", "codex": "Be thorough."}
        heads = detail["heads"]
        self.assertEqual(analysis["differences"], [{
            "label": "Line 3", "status": "changed", "headA": texts[heads[0]["sourceAgent"]],
            "headB": texts[heads[1]["sourceAgent"]]}])
        b_text = CLAUDE_TEXT if heads[1]["sourceAgent"] == "claude-code" else CODEX_TEXT

        # Bad requests: the texts of the endpoint, nothing appended, nothing created.
        before, files = len(self.log_of(cid)), self.conflict_files()
        for path, body, status, error in [
                ("/api/conflicts/%s/resolve" % cid, '{"action":"accept-c"}', 400,
                 "action must be one of accept-a, accept-b, manual"),
                ("/api/conflicts/%s/resolve" % cid, '{"action":"manual","manualBody":""}', 400,
                 "manualBody is required when action=manual"),
                ("/api/conflicts/%s/resolve" % cid, '{"action":"manual","manualBody":"  "}', 500,
                 "conflicts: manual body is required"),
                ("/api/conflicts/%s/resolve" % cid, "accept-b", 400, None),
                ("/api/conflicts/..%2F..%2Fconfig/resolve", '{"action":"accept-a"}', 404,
                 "conflict not found: ../../config"),
                ("/api/conflicts/%2E%2E/resolve", '{"action":"accept-a"}', 404,
                 "conflict not found: .."),
        ]:
            r, body = self.post(path, body)
            self.assertEqual(r.status, status, (path, r.body))
            if error:
                self.assertEqual(body["error"], error)
            else:
                self.assertTrue(body["error"].startswith("invalid JSON: "), body)
        self.assertEqual(len(self.log_of(cid)), before)
        self.assertEqual(self.conflict_files(), files)
        # Where the ids would lead out of the conflict store and the store's records.
        dot = os.path.join(self.home, ".torvelin")
        for p in ["config.json", "state/..json", "store/config.json", "store/tcf/..json",
                  "store/tcf/memories/..json"]:
            self.assertFalse(os.path.exists(os.path.join(dot, p)), p)

        r, body = self.post("/api/conflicts/%s/resolve" % cid, '{"action":"accept-b"}')
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(body, {"action": "accept-b", "resolved": cid})
        added = self.log_of(cid)[before:]
        last = added[0]
        self.assertEqual(last["type"], "resolution", added)
        self.assertEqual(last["provenance"]["sourceAgent"], "torvelin:web-resolve")
        self.assertEqual(last["payload"]["content"], b_text)
        # A second click finds nothing to settle.
        r, body = self.post("/api/conflicts/%s/resolve" % cid, '{"action":"accept-b"}')
        self.assertEqual(r.status, 404, r.body)
        self.assertEqual([e["type"] for e in self.log_of(cid)[before:]].count("resolution"), 1,
                         self.log_of(cid))
        self.assertEqual(self.get("/api/conflicts")[1], [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
