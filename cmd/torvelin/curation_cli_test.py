#!/usr/bin/python3
"""The curation commands as a user runs them, through the built program: the rules file (TOML
that tomllib reads, never half written, no rule lost to a concurrent add, edited in $EDITOR),
retention set, backfill against a fake daemon socket, and the interactive resolver on a
terminal. Usage: curation_cli_test.py TORVELIN"""

import json
import os
import pty
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import tomllib
import unittest

PROGRAM = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else ""


def rule_toml(name, tags=("team/alpha",), kind="skill"):
    return (f'[[sync.rules]]\nname = "{name}"\n[sync.rules.match]\ntype = ["{kind}"]\n'
            f'[sync.rules.route]\nagents = ["codex"]\n[sync.rules.assign]\n'
            f'tags = {json.dumps(list(tags))}\n')


class Home(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tvcur")
        self.home = os.path.join(self.tmp, "h")
        os.makedirs(os.path.join(self.home, ".torvelin"), mode=0o700)
        self.env = dict(os.environ, HOME=self.home)
        self.env.pop("TORVELIN_STATE_DIR", None)
        self.env.pop("EDITOR", None)
        self.rules = os.path.join(self.home, ".torvelin", "rules.toml")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_cli(self, *args, stdin=subprocess.DEVNULL, env=None, prefix=()):
        return subprocess.run([*prefix, PROGRAM, *args], env=env or self.env, stdin=stdin,
                              capture_output=True, text=True, timeout=120)

    def write(self, name, text):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(text)
        return path


class RulesFile(Home):
    def test_add_remove_list_write_toml_and_journal(self):
        first = self.write("a.toml", "# my comment\n" + rule_toml("skills-alpha"))
        r = self.run_cli("rules", "add", first)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, f"added 1 rule(s) to {self.rules}\n")
        r = self.run_cli("rules", "add", first)
        self.assertIn('rule "skills-alpha" already exists in user rules', r.stderr)
        self.run_cli("rules", "add", self.write("b.toml", rule_toml("second", kind="memory")))
        with open(self.rules, "rb") as f:
            doc = tomllib.load(f)
        self.assertEqual([r["name"] for r in doc["sync"]["rules"]], ["skills-alpha", "second"])
        self.assertEqual(doc["sync"]["rules"][0]["assign"]["tags"], ["team/alpha"])
        with open(self.rules) as f:
            text = f.read()
        self.assertTrue(text.startswith("# Torvelin user sync rules (auto-generated; "))
        self.assertNotIn("# my comment", text)

        listing = self.run_cli("rules", "list", "--json")
        self.assertEqual([r["Name"] for r in json.loads(listing.stdout)], ["skills-alpha", "second"])
        self.assertIn("1    skills-alpha", self.run_cli("rules", "list").stdout)

        reserved = self.write("c.toml", rule_toml("bad", tags=["torvelin:x"]))
        r = self.run_cli("rules", "add", reserved)
        self.assertIn("uses a reserved namespace", r.stderr)
        r = self.run_cli("rules", "remove", "nope")
        self.assertIn('no user rule named "nope"', r.stderr)
        r = self.run_cli("rules", "remove", "second")
        self.assertEqual(r.stdout, f'removed rule "second" from {self.rules}\n')
        with open(self.rules, "rb") as f:
            self.assertEqual(len(tomllib.load(f)["sync"]["rules"]), 1)
        journal = os.path.join(self.home, ".torvelin", "logs", "rule-changes.jsonl")
        with open(journal) as f:
            ops = [(e["op"], e.get("name")) for e in map(json.loads, f)]
        self.assertEqual(ops, [("add", "skills-alpha"), ("add", "second"), ("remove", "second")])

    def test_empty_list(self):
        self.assertEqual(self.run_cli("rules", "list", "--json").stdout, "[]\n")
        self.assertEqual(self.run_cli("rules", "list").stdout.count("\n"), 1)

    def test_two_processes_adding_fifty_rules_each_keep_all(self):
        files = {p: [self.write(f"{p}{i}.toml", rule_toml(f"{p}-{i}")) for i in range(50)]
                 for p in ("a", "b")}

        def adder(paths, errors):
            for path in paths:
                r = self.run_cli("rules", "add", path)
                if r.returncode != 0:
                    errors.append(r.stderr)

        errors = []
        threads = [threading.Thread(target=adder, args=(files[p], errors)) for p in files]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        with open(self.rules, "rb") as f:
            names = {r["name"] for r in tomllib.load(f)["sync"]["rules"]}
        self.assertEqual(len(names), 100)

    def test_kill_at_each_step_of_the_write_leaves_old_or_new_file(self):
        # strace's fault injection kills the program at the chosen system call.
        probe = subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("strace cannot trace here: " + probe.stderr.decode().strip())
        self.run_cli("rules", "add", self.write("old.toml", rule_toml("old")))
        with open(self.rules) as f:
            old = f.read()
        new_rule = self.write("new.toml", rule_toml("new"))
        kills = 0
        for call in ("openat", "write", "fsync", "close", "rename"):
            for when in range(1, 400):
                # Each run starts from the old file.
                with open(self.rules, "w") as f:
                    f.write(old)
                r = self.run_cli("rules", "add", new_rule,
                                 prefix=("strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                         f"inject={call}:signal=KILL:when={when}"))
                with open(self.rules) as f:
                    now = f.read()
                with open(self.rules, "rb") as f:
                    names = [r["name"] for r in tomllib.load(f)["sync"]["rules"]]
                if r.returncode == 0:
                    self.assertEqual(names, ["old", "new"])
                    break
                kills += 1
                self.assertTrue(now == old or names == ["old", "new"], (call, when, now))
        self.assertGreater(kills, 20)

    def test_edit_runs_the_editor_then_validates(self):
        editor = self.write("editor.sh", "#!/bin/sh\ncat \"$RULE\" >> \"$1\"\n")
        os.chmod(editor, 0o755)
        env = dict(self.env, EDITOR=editor, RULE=self.write("r.toml", rule_toml("edited")))
        r = self.run_cli("rules", "edit", env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.rules, "rb") as f:
            doc = tomllib.load(f)
        self.assertEqual(doc["sync"]["rules"][0]["name"], "edited")
        with open(self.rules) as f:
            self.assertTrue(f.read().startswith("# Torvelin user sync rules (safe-by-default"))
        # A save that does not parse is reported and left as saved.
        env["RULE"] = self.write("broken.toml", "[[sync.rules]\n")
        r = self.run_cli("rules", "edit", env=env)
        self.assertIn("rules file failed validation after edit:", r.stderr)
        failing = self.write("fail.sh", "#!/bin/sh\nexit 3\n")
        os.chmod(failing, 0o755)
        r = self.run_cli("rules", "edit", env=dict(self.env, EDITOR=failing))
        self.assertIn(f"editor {failing} exited: exit status 3", r.stderr)


class RetentionSet(Home):
    def test_set_writes_toml_and_refuses_other_keys(self):
        r = self.run_cli("retention", "set", "retention.keep_last_n_snapshots", "5")
        self.assertEqual(r.returncode, 0, r.stderr)
        user = os.path.join(self.home, ".torvelin", "config.toml")
        self.assertEqual(r.stdout, f"wrote retention.keep_last_n_snapshots = 5   (in user layer "
                                   f"at {user})\n")
        r = self.run_cli("retention", "set", "retention.no_such_key", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stderr.startswith("WARN: unknown key"), r.stderr)
        with open(user, "rb") as f:
            doc = tomllib.load(f)
        self.assertEqual(doc["retention"]["keep_last_n_snapshots"], 5)
        r = self.run_cli("retention", "set", "daemon.quiet_period", "1s")
        self.assertIn('retention set: key must be a retention.* key, got "daemon.quiet_period"',
                      r.stderr)
        r = self.run_cli("retention", "set", "retention.store_high_watermark", "7")
        self.assertIn("retention set: 1 schema violation(s) for retention.store_high_watermark",
                      r.stderr)
        self.assertIn("ERR : ", r.stderr)
        show = self.run_cli("retention", "show")
        self.assertIn("retention.keep_last_n_snapshots", show.stdout)
        self.assertRegex(show.stdout, r"retention\.keep_last_n_snapshots\s+5\s+user\n")


class FakeDaemon:
    """Answers one control request on state/torvelind.sock with a canned response."""

    def __init__(self, state, response):
        os.makedirs(state, exist_ok=True)
        self.path = os.path.join(state, "torvelind.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(1)
        self.response = response
        self.request = None
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        conn, _ = self.sock.accept()
        data = b""
        while not data.endswith(b"\n"):
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
        self.request = json.loads(data)
        conn.sendall(json.dumps(self.response).encode() + b"\n")
        conn.close()

    def close(self):
        self.thread.join(10)
        self.sock.close()
        os.unlink(self.path)


class Backfill(Home):
    def state(self):
        return os.path.join(self.home, ".torvelin", "state")

    def test_requests_and_plan_output(self):
        plan = {"conversations": 3, "perAgent": {"codex": 2, "claude-code": 1},
                "targets": ["claude-code", "codex"], "dryRun": True}
        cases = [
            (["--depth", "0"], {"command": "backfill", "scope": "local", "dryRun": True},
             {"ok": True, "data": plan},
             "Local backfill plan (most-recent 0 per agent):\n"
             "  claude-code    1 conversation\n  codex          2 conversations\n"
             "3 conversations across 2 agents\n"
             "dry run only (default); rerun with --apply to start the backfill\n"),
            (["--apply", "--agent", "codex", "--depth", "5"],
             {"command": "backfill", "scope": "local", "agents": ["codex"], "depth": 5},
             {"ok": True, "data": {"started": True, "plan": {"conversations": 1,
                                                             "perAgent": {"codex": 1},
                                                             "targets": ["codex"]}}},
             "Local backfill plan (most-recent 5 per agent):\n  codex          1 conversation\n"
             "1 conversation across 1 agent\n"
             "backfill started in the daemon; it materializes in the background\n"
             'watch progress with "torvelin status" and "torvelin repair materialization"\n'),
            ([], {"command": "backfill", "scope": "local", "depth": -1, "dryRun": True},
             {"ok": True, "data": {"conversations": 0, "dryRun": True}},
             "Local backfill plan (full history per agent):\n"
             "  (no eligible conversations \u2014 a conversation is never backfilled into its\n"
             "   authoring agent, and routing rules still apply)\n"
             "0 conversations across 0 agents\n"
             "dry run only (default); rerun with --apply to start the backfill\n"),
        ]
        for args, want_request, response, want_out in cases:
            with self.subTest(args=args):
                fake = FakeDaemon(self.state(), response)
                r = self.run_cli("backfill", *args)
                fake.close()
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(fake.request, want_request)
                self.assertEqual(r.stdout, want_out)

    def test_failures(self):
        r = self.run_cli("backfill")
        self.assertIn("error: backfill requires the running daemon (is it started?): connect to",
                      r.stderr)
        r = self.run_cli("backfill", "--scope", "LOCAL")
        self.assertIn('error: unknown --scope "LOCAL" (expected local or cloud)', r.stderr)
        fake = FakeDaemon(self.state(), {"ok": False, "error": "cloud backfill is disabled"})
        r = self.run_cli("backfill", "--scope", "cloud")
        fake.close()
        self.assertEqual(fake.request["scope"], "cloud")
        self.assertIn("error: daemon backfill error: cloud backfill is disabled", r.stderr)


class Resolver(Home):
    def setUp(self):
        super().setUp()
        self.id = "01954a00-0000-7000-8000-000000000abc"
        conflicts = os.path.join(self.home, ".torvelin", "state", "conflicts")
        os.makedirs(conflicts, mode=0o700)
        heads = []
        for i, (agent, text) in enumerate((("claude-code", "left side"), ("codex", "right side"))):
            payload = {"format": "markdown", "content": text}
            heads.append({"sourceAgent": agent, "eventId": f"gone-{i}", "contentSha256": f"h{i}",
                          "absTimestamp": 1.5, "payloadPreview": text, "fullPayload": payload})
        with open(os.path.join(conflicts, self.id + ".json"), "w") as f:
            json.dump({"artifactId": self.id, "kind": "memory", "heads": heads}, f)
        os.chmod(os.path.join(conflicts, self.id + ".json"), 0o600)
        self.store = os.path.join(self.home, ".torvelin", "store")
        subprocess.run([PROGRAM, "list", "--store", self.store], env=self.env,
                       capture_output=True, check=True)

    def resolved_log(self):
        with open(os.path.join(self.store, "events", "memories", self.id + ".jsonl")) as f:
            return [json.loads(line) for line in f if line.strip()]

    def test_prompts_on_a_terminal_and_takes_the_typed_head(self):
        pid, fd = pty.fork()
        if pid == 0:
            os.execve(PROGRAM, [PROGRAM, "resolve", self.id], self.env)
        out = b""
        answered = False
        while True:
            ready, _, _ = select.select([fd], [], [], 30)
            if not ready:
                break
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
            if not answered and b"Pick [1]: " in out:
                os.write(fd, b"2\n")
                answered = True
        _, status = os.waitpid(pid, 0)
        text = out.decode()
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, text)
        self.assertIn("Which head should become canonical?\r\n> 1) claude-code  left side\r\n"
                      "  2) codex  right side\r\n", text)
        self.assertIn(f"resolved {self.id} (winner: head 1, source codex)", text)
        log = self.resolved_log()
        self.assertEqual(log[-1]["type"], "resolution")
        self.assertEqual(log[-1]["payload"]["content"], "right side")

    def test_input_from_a_file_never_prompts(self):
        with open(self.write("answer", "2\n")) as answer:
            r = self.run_cli("resolve", self.id, stdin=answer)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("Which head", r.stdout)
        self.assertIn("(winner: head 0, source claude-code)", r.stdout)


if __name__ == "__main__":
    unittest.main()
