#!/usr/bin/python3
"""The agents endpoints and the conversation search end to end: curl against the built daemon in
a temporary HOME where Claude Code and Codex already hold notes and Claude Code 105 sessions.
Usage: web_agents_test.py TORVELIN"""

import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_cli_test as w  # noqa: E402  (takes the program from sys.argv)

SESSIONS = 105


def session_rows(sid, ask, answer):
    user = {"parentUuid": None, "isSidechain": False, "type": "user", "cwd": "/srv/shop",
            "sessionId": sid, "version": "2.0.1", "message": {"role": "user", "content": ask},
            "uuid": sid + "-u1", "timestamp": "2026-03-01T10:00:00.000Z"}
    reply = {"parentUuid": sid + "-u1", "isSidechain": False, "type": "assistant",
             "cwd": "/srv/shop", "sessionId": sid,
             "message": {"id": "msg-" + sid, "type": "message", "role": "assistant",
                         "model": "claude-x", "content": [{"type": "text", "text": answer}]},
             "uuid": sid + "-a1", "timestamp": "2026-03-01T10:00:01.000Z"}
    return json.dumps(user) + "\n" + json.dumps(reply) + "\n"


class AgentsAndSearchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="web-agents-e2e-")
        home, work = w.make_home(cls.tmp, '{"tray": {"enabled": false}, "web": {}}')
        os.makedirs(os.path.join(home, ".claude"))
        with open(os.path.join(home, ".claude", "CLAUDE.md"), "w") as f:
            f.write("# Claude's notes\n")
        os.makedirs(os.path.join(home, ".codex"))
        with open(os.path.join(home, ".codex", "AGENTS.md"), "w") as f:
            f.write("# Codex's notes\n")
        with open(os.path.join(home, ".codex", "config.toml"), "w") as f:
            f.write('model = "o3"\n')  # what makes Codex installed
        project = os.path.join(home, ".claude", "projects", "-srv-shop")
        os.makedirs(project)
        asks = {
            0: ("# Files mentioned by the user:\n\n## a.go\n\n## My request for Codex:\n"
                "rename the checkout flag", "Renamed."),
            1: ("compare <image>aGVsbG8=</image>these two screens", "The second is wider."),
        }
        for i in range(SESSIONS):
            sid = "8c1d2b6e-0000-4000-8000-%012d" % i
            ask, answer = asks.get(i, ("question number %d" % i, "answer number %d" % i))
            with open(os.path.join(project, sid + ".jsonl"), "w") as f:
                f.write(session_rows(sid, ask, answer))
        cls.home = home
        cls.d = w.Daemon(home, work)
        cls.d.start()
        cls.origin = cls.d.wait_web()["origin"]
        _, cls.cookie = w.sign_in(cls.d, cls.origin)
        # Every session and both notes imported.
        def counts():
            by = {a["name"]: a["artifactCount"] for a in cls.get("/api/agents")[1]}
            return by.get("claude-code", 0) >= SESSIONS + 1 and by.get("codex", 0) >= 1
        assert w.wait_for(counts, 150), cls.d.log()[-3000:]

    @classmethod
    def tearDownClass(cls):
        cls.d.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def get(cls, path):
        r = w.curl(cls.origin + path, cookie=cls.cookie)
        body = json.loads(r.body) if r.body.strip() else None
        return r, body

    def test_agents_in_name_order_and_names_matched_exactly(self):
        r, agents = self.get("/api/agents")
        self.assertEqual(r.status, 200)
        names = [a["name"] for a in agents]
        self.assertEqual(names, sorted(names))
        self.assertTrue({"claude-code", "codex"} <= set(names), names)
        by = {a["name"]: a for a in agents}
        self.assertGreaterEqual(by["claude-code"]["artifactCount"], SESSIONS + 1)
        self.assertGreaterEqual(by["codex"]["artifactCount"], 1, by["codex"])
        self.assertIn(os.path.join(self.home, ".codex"), by["codex"]["globalRoots"])

        r, codex = self.get("/api/agents/codex")
        self.assertEqual(r.status, 200)
        self.assertEqual(codex["name"], "codex")
        self.assertIn("memory", codex["namespaces"])
        details = [e.get("detail", "") for e in codex["recentEvents"]]
        self.assertIn("imported memory \u00b7 AGENTS.md", details)

        for path, name in [("/api/agents/Codex", "Codex"), ("/api/agents/cod", "cod"),
                           ("/api/agents/co%2Fdex", "co/dex"),
                           ("/api/agents/codex%00", "codex\u0000")]:
            r, body = self.get(path)
            self.assertEqual(r.status, 404, path)
            self.assertEqual(body, {"error": "agent not found: " + name, "code": "not_found"})

    def test_search_limits_markers_and_images(self):
        for bad in ["0", "-3", "2.5", "ten", "9" * 20]:
            r, body = self.get("/api/conversations?limit=" + bad)
            self.assertEqual(r.status, 400, bad)
            self.assertEqual(body, {"error": "limit must be a positive integer",
                                    "code": "validation"})
        r, body = self.get("/api/conversations")
        self.assertEqual(r.status, 200)
        self.assertNotIn("query", body)
        self.assertEqual(len(body["conversations"]), 25)
        self.assertEqual(len(self.get("/api/conversations?limit=1000")[1]["conversations"]), 100)
        # Newest first; one native file, one summary.
        listed = self.get("/api/conversations?limit=100&q=%20question%20")[1]
        self.assertEqual(listed["query"], "question")
        stamps = [c["updatedAt"] for c in listed["conversations"]]
        self.assertEqual(len(stamps), 100)
        paths = [c["sourcePath"] for c in listed["conversations"]]
        self.assertEqual(len(set(paths)), len(paths))
        self.assertTrue(all(p.startswith("~/.claude/projects/-srv-shop/") for p in paths), paths)

        found = self.get("/api/conversations?q=CHECKOUT%20FLAG")[1]["conversations"]
        self.assertEqual([c["title"] for c in found], ["rename the checkout flag"])
        self.assertEqual(found[0]["description"], "Renamed.")
        self.assertEqual(found[0]["sourceAgent"], "claude-code")
        self.assertEqual(found[0]["turnCount"], 2)
        self.assertEqual(found[0]["branchCount"], 1)
        found = self.get("/api/conversations?q=these%20two")[1]["conversations"]
        self.assertEqual([c["title"] for c in found], ["compare these two screens"])
        self.assertEqual(self.get("/api/conversations?q=aGVsbG8")[1]["conversations"], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
