#!/usr/bin/python3
"""The maintenance commands as a user runs them: the help and defaults of the listing and tagging
commands (also without a home directory), and the repairs against the built daemon in a temporary
HOME where Claude Code and Codex already hold notes: the owed writes of a paused Codex in
`status --json` and `repair materialization` (live, then from the journal), the sync-disabled
reason without rules, and `repair conversation --apply` refused while that daemon runs, also when
it was found through TORVELIN_STATE_DIR. Usage: repair_cli_test.py TORVELIN"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_cli_test as w  # noqa: E402  (takes the program from sys.argv)

PROGRAM = w.PROGRAM

# Each command's help lines for its options: (spelling, default below the data folder or None).
HELP = {
    ("keygen-age",): [("--out-priv string", "keys/age.key"), ("--out-pub string", "keys/age.pub")],
    ("list",): [("--store string", "store"), ("--kind string", None), ("--scope string", None),
                ("--source-agent string", None)],
    ("list-secrets",): [("--secrets-root string", "secrets")],
    ("orphans", "list"): [("--store string", "store"), ("--json", None)],
    ("orphans", "clean"): [("--store string", "store"), ("--json", None)],
    ("pending", "list"): [("--json", None), ("--state-dir string", "state"),
                          ("--store string", "store")],
    ("show",): [("--store string", "store"), ("--full", None)],
    ("snapshot",): [("--store string", "store")],
    ("snapshot", "list"): [("--store string", "store")],
    ("tag", "add"): [("--store string", "store"), ("--json", None)],
    ("tag", "remove"): [("--store string", "store"), ("--json", None)],
    ("tag", "list"): [("--store string", "store"), ("--json", None)],
    ("tag", "rename"): [("--store string", "store"), ("--json", None)],
    ("tag", "describe"): [("--store string", "store"), ("--json", None),
                          ("--description string", None), ("--color string", None),
                          ("--scope string", None)],
    ("log",): [("--store string", "store"), ("--graph", None), ("--format string", None)],
    ("repair", "conversation"): [("--store string", "store"), ("--state-dir string", "state"),
                                 ("--backup-dir string", None), ("--check-peers", None)],
    ("repair", "materialization"): [("--state-dir string", "state"), ("--store string", "store"),
                                    ("--drop", None), ("--json", None)],
}


def run(args, env, cwd=None):
    return subprocess.run([PROGRAM, *args], env=env, capture_output=True, text=True, timeout=60,
                          cwd=cwd)


def option_line(help_text, spelling):
    for line in help_text.splitlines():
        if line.strip().startswith(spelling + " ") or line.strip() == spelling:
            return line
    return None


class HelpTest(unittest.TestCase):
    def check(self, env, base):
        for cmd, options in HELP.items():
            r = run([*cmd, "--help"], env)
            self.assertEqual(r.returncode, 0, r.stderr)
            for spelling, default in options:
                line = option_line(r.stdout, spelling)
                self.assertIsNotNone(line, "%s: %s missing\n%s" % (cmd, spelling, r.stdout))
                if default is None:
                    self.assertNotIn("(default \"", line, (cmd, line))
                else:
                    self.assertTrue(line.endswith('(default "%s")' % os.path.join(base, default)),
                                    (cmd, line))

    def test_defaults_below_the_home_directory(self):
        tmp = tempfile.mkdtemp(prefix="repair-help-")
        try:
            env = {"HOME": tmp, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
            self.check(env, os.path.join(tmp, ".torvelin"))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def test_relative_defaults_without_a_home(self):
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
        self.check(env, ".torvelin")
        # Under a user without an account entry as well (needs root to switch to it).
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("switching to a user without an account entry needs root and setpriv")
        r = subprocess.run(["setpriv", "--reuid=54329", "--regid=54329", "--clear-groups",
                            PROGRAM, "list", "--help"], env=env, capture_output=True, text=True,
                           timeout=60, cwd="/")
        if r.returncode != 0 and "failed to execute" in r.stderr:
            self.skipTest("the program's folder is closed to other users: " + r.stderr)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('(default ".torvelin/store")', option_line(r.stdout, "--store string"))


class EmptyValueTest(unittest.TestCase):
    def test_tag_description_cleared_with_an_empty_value(self):
        tmp = tempfile.mkdtemp(prefix="repair-tag-")
        try:
            env = {"HOME": tmp, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
            r = run(["tag", "describe", "team", "--description", "Team notes", "--json"], env)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(json.loads(r.stdout).get("description"), "Team notes")
            r = run(["tag", "describe", "team", "--description=", "--color=#3aa1ff", "--json"], env)
            self.assertEqual(r.returncode, 0, r.stderr)
            described = json.loads(r.stdout)
            self.assertFalse(described.get("description"), described)
            self.assertEqual(described.get("color"), "#3aa1ff")
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


SESSION_ID = "5a0c1d2e-0000-4000-8000-000000000001"


def claude_session(home, text):
    """A Claude Code session of one question and one answer."""
    rows = [
        {"parentUuid": None, "isSidechain": False, "type": "user", "cwd": home,
         "sessionId": SESSION_ID, "version": "2.0.1",
         "message": {"role": "user", "content": text}, "uuid": SESSION_ID[:-1] + "a",
         "timestamp": "2026-03-01T10:00:00.000Z"},
        {"parentUuid": SESSION_ID[:-1] + "a", "isSidechain": False, "type": "assistant",
         "cwd": home, "sessionId": SESSION_ID, "version": "2.0.1",
         "message": {"role": "assistant", "content": [{"type": "text", "text": "Sure."}]},
         "uuid": SESSION_ID[:-1] + "b", "timestamp": "2026-03-01T10:00:05.000Z"},
    ]
    path = os.path.join(home, ".claude", "projects", "-work", SESSION_ID + ".jsonl")
    write(path, "".join(json.dumps(r) + "\n" for r in rows))


class DaemonRepairTest(unittest.TestCase):
    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="repair-e2e-"))
        self.home, self.work = w.make_home(
            self.tmp, json.dumps({"tray": {"enabled": False}, "web": {"enabled": False}}))
        write(os.path.join(self.home, ".claude", "CLAUDE.md"), "# Claude's notes\n")
        write(os.path.join(self.home, ".codex", "AGENTS.md"), "# Codex's notes\n")
        write(os.path.join(self.home, ".codex", "config.toml"), 'model = "o3"\n')
        self.daemon = None

    def tearDown(self):
        if self.daemon:
            self.daemon.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, env_extra=None):
        d = w.Daemon(self.home, self.work)
        d.env.update(env_extra or {})
        if env_extra and "TORVELIN_STATE_DIR" in env_extra:
            d.state = env_extra["TORVELIN_STATE_DIR"]
        ready = d.log().count('"msg":"daemon ready"')
        d.start()
        self.assertTrue(w.wait_for(lambda: d.log().count('"msg":"daemon ready"') > ready, 60),
                        d.stderr() + d.log())
        self.daemon = d
        return d

    def status(self, d):
        code, out, err = d.cli("status", "--json")
        self.assertEqual(code, 0, err)
        return json.loads(out)["daemonInfo"]

    def test_without_rules_sync_is_disabled(self):
        d = self.start()
        self.assertEqual(
            self.status(d).get("syncDisabledReason"),
            "no sync rules are configured, so nothing is copied between agents on this device")

    def test_owed_writes_of_a_paused_codex(self):
        write(os.path.join(self.home, ".torvelin", "rules.toml"),
              '[sync]\n\n  [[sync.rules]]\n    name = "all"\n')
        claude_session(self.home, "Add a login page")
        d = self.start()
        self.assertNotIn("syncDisabledReason", self.status(d))
        code, out, _ = d.cli("list", "--kind", "conversation")
        self.assertTrue(w.wait_for(lambda: SESSION_ID in d.cli("list")[1], 30), out)
        artifact = d.cli("list", "--kind", "conversation")[1].splitlines()[1].split()[0]
        d.stop()
        # What a run with Codex paused left owed: the session's write into Codex. The next run
        # loads it, and the pause keeps withholding it.
        code, _, err = d.cli("sync", "pause", "--agent", "codex")
        self.assertEqual(code, 0, err)
        write(os.path.join(self.home, ".torvelin", "store", ".deferred-materialization-dirty.json"),
              json.dumps({"version": 2, "queues": [{"target": "codex", "entries": [
                  {"artifactId": artifact, "originAgent": "claude-code", "attempts": 2}]}]}))
        d = self.start()
        rows = self.status(d).get("deferredMaterializations") or []
        self.assertEqual([(r.get("agent"), r.get("artifactId")) for r in rows],
                         [("codex", artifact)], rows)

        code, out, err = d.cli("repair", "materialization")
        self.assertEqual(code, 0, err)
        self.assertTrue(out.startswith("Deferred native materializations (live daemon):\n"), out)
        self.assertIn("  codex        %-38s pending   attempts=" % artifact, out)
        code, out, err = d.cli("repair", "materialization", "--json", "--agent", "codex")
        self.assertEqual(code, 0, err)
        listed = json.loads(out)
        self.assertEqual([r["artifactId"] for r in listed], [artifact])
        self.assertIsInstance(listed[0]["attempts"], int)
        self.assertEqual(list(listed[0]), sorted(listed[0]))
        code, out, _ = d.cli("repair", "materialization", "--json", "--agent", "claude-code")
        self.assertEqual(json.loads(out), [])

        # A drop through the daemon empties its queue and the journal it keeps.
        code, out, err = d.cli("repair", "materialization", "--drop", "--agent", "codex",
                               "--artifact", artifact)
        self.assertEqual(code, 0, err)
        self.assertEqual(out, "Dropped 1 deferred materialization entry.\n")
        code, out, _ = d.cli("repair", "materialization", "--json")
        self.assertIsNone(json.loads(out))
        d.stop()
        self.daemon = None

        # Without a daemon: the journal is read and edited under the daemon's lock.
        write(os.path.join(self.home, ".torvelin", "store", ".deferred-materialization-dirty.json"),
              json.dumps({"version": 2, "queues": [
                  {"target": "codex", "entries": [{"artifactId": artifact}]},
                  {"target": "kilo", "overflow": True}]}))
        code, out, err = d.cli("repair", "materialization", "--json", "--agent", "codex")
        self.assertEqual(code, 0, err)
        self.assertEqual([r["artifactId"] for r in json.loads(out)], [artifact])
        code, out, err = d.cli("repair", "materialization")
        self.assertIn("store journal (daemon not running)", out)
        self.assertIn("  kilo         (whole target)", out)
        code, out, err = d.cli("repair", "materialization", "--drop")
        self.assertEqual(code, 0, err)
        self.assertEqual(out, "Dropped 2 deferred materialization entries from the store journal.\n")
        code, out, _ = d.cli("repair", "materialization", "--json")
        self.assertIsNone(json.loads(out))

    def test_conversation_repair_refused_while_the_daemon_runs(self):
        claude_session(self.home, "Hello")
        for env_dir in (False, True):
            extra = {}
            if env_dir:
                state = os.path.join(self.tmp, "other-state")
                shutil.copytree(os.path.join(self.home, ".torvelin", "state"), state)
                extra = {"TORVELIN_STATE_DIR": state}
            d = self.start(extra)
            code, out, err = d.cli("repair", "conversation", "--all", "--apply")
            self.assertEqual(code, 1, out)
            self.assertIn("error: refusing to repair while the daemon may be running", err)
            self.assertIn(os.path.join(d.state, "torvelind.lock"), err)
            code, out, err = d.cli("repair", "conversation", "--all")
            self.assertEqual(code, 0, err)
            d.stop()
            self.daemon = None
        code, out, err = d.cli("repair", "conversation", "--all", "--apply")
        self.assertEqual(code, 0, err)


if __name__ == "__main__":
    unittest.main()
