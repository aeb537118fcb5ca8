#!/usr/bin/python3
"""The conflicts endpoints end to end with the Claude Code and Codex adapters: curl against the
built daemon in a temporary HOME where both agents' memories were edited apart before the daemon
met them (within its conflict window), so their memory is held in conflict. The conflict is listed
and analysed, bad resolve requests change nothing, and accept-b records one resolution event from
"torvelin:web-resolve" carrying head B's text, writes it into both agents' memory files, and
leaves them in step: the next edit on either side goes across. Their MCP settings, which name
one server differently, are settled with `torvelin conflicts resolve`: refused while no daemon
runs, then asked of the running daemon, which writes the picked server into both agents.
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
        cls.codex_toml = os.path.join(home, ".codex", "config.toml")
        with open(cls.codex_toml, "w") as f:  # a settings file makes Codex installed
            f.write('model = "o3"\n\n[mcp_servers.docs]\ncommand = "docs-server"\n'
                    'args = ["--from-codex"]\n')
        cls.claude_json = os.path.join(home, ".claude.json")
        with open(cls.claude_json, "w") as f:
            json.dump({"mcpServers": {"docs": {"type": "stdio", "command": "docs-server",
                                               "args": ["--from-claude"]}}}, f)
        with open(os.path.join(home, ".torvelin", "rules.toml"), "w") as f:
            f.write('[[sync.rules]]\nname = "all"\n')
        cls.home = home
        cls.d = w.Daemon(home, work)
        cls.d.start()
        cls.origin = cls.d.wait_web()["origin"]
        cls.csrf, cls.cookie = w.sign_in(cls.d, cls.origin)
        cls.listed = w.wait_for(lambda: cls.kinds(cls.get("/api/conflicts")[1]) ==
                                ["memory", "tool"] and cls.get("/api/conflicts")[1], 60)
        assert cls.listed, cls.d.log()[-3000:]

    @staticmethod
    def kinds(listed):
        return sorted(c["kind"] for c in listed or [])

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

    def test_1_listed_analysed_and_settled_with_b(self):
        item = [c for c in self.listed if c["kind"] == "memory"][0]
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
                ("/api/conflicts/%s/resolve" % cid, '{"action":"accept-cc"}', 400,
                 "action must be one of accept-a, accept-b, ... (a letter for each head), manual"),
                ("/api/conflicts/%s/resolve" % cid, '{"action":"accept-c"}', 500,
                 "conflicts: head 2 not present"),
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
        self.assertEqual(self.kinds(self.get("/api/conflicts")[1]), ["tool"])

        # B's text is in both agents' files, and each side's next edit goes across again.
        self.assertEqual(read(self.claude_md), b_text)
        self.assertEqual(read(self.agents_md), b_text)
        claude_edit = b_text + "From Claude.\n"
        with open(self.claude_md, "w") as f:
            f.write(claude_edit)
        self.assertTrue(w.wait_for(lambda: read(self.agents_md) == claude_edit, 30),
                        (read(self.agents_md), self.d.log()[-3000:]))
        codex_edit = claude_edit + "From Codex.\n"
        with open(self.agents_md, "w") as f:
            f.write(codex_edit)
        self.assertTrue(w.wait_for(lambda: read(self.claude_md) == codex_edit, 30),
                        (read(self.claude_md), self.d.log()[-3000:]))
        self.assertEqual(self.kinds(self.get("/api/conflicts")[1]), ["tool"])

    def test_2_mcp_settings_settled_from_the_command_line(self):
        cid = [c for c in self.listed if c["kind"] == "tool"][0]["artifactId"]
        r, detail = self.get("/api/conflicts/" + cid)
        picked = [h["sourceAgent"] for h in detail["heads"]].index("claude-code")
        files = (read(self.claude_json), read(self.codex_toml))

        # No daemon: nothing is written or recorded, and the command says what to do.
        type(self).d.stop()
        code, out, err = self.d.cli("conflicts", "resolve", cid, "--pick", str(picked))
        self.assertNotEqual(code, 0, out)
        self.assertIn("only the daemon writes", err)
        self.assertEqual((read(self.claude_json), read(self.codex_toml)), files)
        self.assertIn(cid + ".json", self.conflict_files())

        # With the daemon running the command asks it, and it writes both agents' settings.
        pi = os.path.join(self.d.state, "portinfo.json")
        self.d.start()
        type(self).origin = self.d.wait_web(os.stat(pi).st_mtime_ns)["origin"]
        type(self).csrf, type(self).cookie = w.sign_in(self.d, self.origin)
        code, out, err = self.d.cli("conflicts", "resolve", cid, "--pick", str(picked))
        self.assertEqual(code, 0, err + self.d.log()[-3000:])
        self.assertEqual(out, "resolved %s (winner: head %d, source claude-code)\n" % (cid, picked))
        with open(self.claude_json) as f:
            self.assertEqual(json.load(f)["mcpServers"]["docs"]["args"], ["--from-claude"])
        self.assertIn("--from-claude", read(self.codex_toml))
        self.assertNotIn("--from-codex", read(self.codex_toml))
        self.assertEqual(self.get("/api/conflicts")[1], [])
        resolutions = [e for e in self.log_of_tool(cid) if e["type"] == "resolution"]
        self.assertEqual([e["provenance"]["sourceAgent"] for e in resolutions],
                         ["torvelin:resolve"])

    def log_of_tool(self, artifact_id):
        path = os.path.join(self.home, ".torvelin", "store", "events", "tools",
                            artifact_id + ".jsonl")
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]


def read(path):
    with open(path) as f:
        return f.read()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
