#!/usr/bin/python3
"""The rules endpoints end to end: curl against the built daemon in a temporary HOME with the Claude
Code and Codex adapters. With no rules nothing fans out; a rule posted to /api/rules that routes
memories to Codex takes effect at once, with no restart and no reload: the next edit of
~/.claude/CLAUDE.md reaches ~/.codex/AGENTS.md. A rules file broken by hand is refused by the
endpoints and by `daemon reload`, and the daemon keeps routing by its last good engine. Fifty
rules posted and fifty added with `torvelin rules add`, all at once, are all kept.
Usage: web_rules_test.py TORVELIN"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import tomllib
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_cli_test as w  # noqa: E402  (takes the program from sys.argv)


class RulesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="web-rules-e2e-")
        home, work = w.make_home(cls.tmp, '{"tray": {"enabled": false}, "web": {}, '
                                          '"sync": {"all": true}}')
        for d in (".claude", ".codex"):
            os.makedirs(os.path.join(home, d))
        cls.claude_md = os.path.join(home, ".claude", "CLAUDE.md")
        cls.agents_md = os.path.join(home, ".codex", "AGENTS.md")
        with open(cls.claude_md, "w") as f:
            f.write("# Notes\n\nfirst line\n")
        with open(os.path.join(home, ".codex", "config.toml"), "w") as f:
            f.write('model = "o3"\n')  # a settings file makes Codex installed
        cls.home = home
        cls.rules = os.path.join(home, ".torvelin", "rules.toml")
        cls.d = w.Daemon(home, work)
        cls.d.start()
        cls.origin = cls.d.wait_web()["origin"]
        cls.csrf, cls.cookie = w.sign_in(cls.d, cls.origin)

    @classmethod
    def tearDownClass(cls):
        cls.d.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def call(self, method, path, body=None):
        r = w.curl(self.origin + path, method=method, cookie=self.cookie,
                   data=None if body is None else json.dumps(body),
                   headers=["Content-Type: application/json", "Origin: " + self.origin,
                            "X-CSRF-Token: " + self.csrf])
        return r.status, json.loads(r.body) if r.body.strip() else None

    def memory_texts(self):
        """Every memory payload text the store holds."""
        d = os.path.join(self.home, ".torvelin", "store", "events", "memories")
        out = ""
        for name in os.listdir(d) if os.path.isdir(d) else []:
            with open(os.path.join(d, name)) as f:
                out += f.read()
        return out

    def codex_text(self):
        if not os.path.exists(self.agents_md):
            return ""
        with open(self.agents_md) as f:
            return f.read()

    def edit_claude(self, line):
        with open(self.claude_md, "a") as f:
            f.write(line + "\n")

    def test_1_a_posted_rule_takes_effect_without_a_restart(self):
        self.assertEqual(self.call("GET", "/api/rules"), (200, []))
        # No rules: the edit is imported but goes nowhere.
        self.edit_claude("before the rule")
        self.assertTrue(w.wait_for(lambda: "before the rule" in self.memory_texts(), 30),
                        self.d.log()[-3000:])
        self.assertEqual(self.codex_text(), "")

        rule = {"Name": "memories-to-codex", "Match": {"type": ["memory"]},
                "Route": {"agents": ["codex"]}}
        status, body = self.call("POST", "/api/rules", rule)
        self.assertEqual(status, 201, body)
        self.assertEqual(body["Name"], "memories-to-codex")
        with open(self.rules, "rb") as f:
            self.assertEqual(tomllib.load(f)["sync"]["rules"][0]["route"]["agents"], ["codex"])
        self.edit_claude("after the rule")
        self.assertTrue(w.wait_for(lambda: "after the rule" in self.codex_text(), 30),
                        self.d.log()[-3000:])
        self.assertIn("first line", self.codex_text())

        # A hand edit that does not parse: the endpoints refuse with the parser's text, a settings
        # reload leaves the engine, and memories still go to Codex.
        with open(self.rules) as f:
            good = f.read()
        with open(self.rules, "a") as f:
            f.write("\n[[sync.rules]]\nname = \"broken\"\nmood = \"x\"\n")
        status, body = self.call("GET", "/api/rules")
        self.assertEqual(status, 500)
        self.assertTrue(body["error"].startswith("syncrules: parse: "), body)
        status, body = self.call("POST", "/api/rules", {"Name": "more"})
        self.assertEqual((status, body["code"]), (400, "validation"))
        code, out, err = self.d.cli("daemon", "reload")
        self.assertEqual(code, 0, err)
        self.assertIn("rules.toml: NOT applied", out)
        self.edit_claude("with a broken file")
        self.assertTrue(w.wait_for(lambda: "with a broken file" in self.codex_text(), 30),
                        self.d.log()[-3000:])
        with open(self.rules, "w") as f:
            f.write(good)

    def test_2_posted_and_added_at_once_keep_every_rule(self):
        rules_dir = os.path.join(self.tmp, "cli-rules")
        os.makedirs(rules_dir)
        files = []
        for i in range(50):
            p = os.path.join(rules_dir, "r%d.toml" % i)
            with open(p, "w") as f:
                f.write('[[sync.rules]]\nname = "cli-%d"\n[sync.rules.route]\n'
                        'agents = ["kilo"]\n' % i)
            files.append(p)
        failures = []

        def post_all():
            for i in range(50):
                status, body = self.call("POST", "/api/rules",
                                         {"Name": "web-%d" % i, "Route": {"agents": ["kilo"]}})
                if status != 201:
                    failures.append(("web-%d" % i, status, body))

        def add_all():
            for p in files:
                r = subprocess.run([w.PROGRAM, "rules", "add", p], env=self.d.env,
                                   capture_output=True, text=True, timeout=60)
                if r.returncode != 0:
                    failures.append((p, r.returncode, r.stderr))

        threads = [threading.Thread(target=post_all), threading.Thread(target=add_all)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        with open(self.rules, "rb") as f:
            names = {r["name"] for r in tomllib.load(f)["sync"]["rules"]}
        want = {"web-%d" % i for i in range(50)} | {"cli-%d" % i for i in range(50)}
        self.assertEqual(names - {"memories-to-codex"}, want)
        status, listed = self.call("GET", "/api/rules")
        self.assertEqual(status, 200)
        self.assertEqual(len(listed), 101)
        journal = os.path.join(self.home, ".torvelin", "logs", "rule-changes.jsonl")
        with open(journal) as f:
            records = [json.loads(line) for line in f]
        self.assertEqual(sum(1 for r in records if r["op"] == "add"), 101)
        for rec in records:
            self.assertEqual(list(rec), sorted(rec))


if __name__ == "__main__":
    unittest.main(verbosity=2)
