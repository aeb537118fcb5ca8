#!/usr/bin/python3
"""`backups list` and `restore-native` of the built program in a temporary HOME where Claude Code
and Codex hold their own content: the daemon takes the safety snapshots, then the restore runs
without a daemon and through one. Usage: restore_native_cli_test.py TORVELIN"""

import hashlib
import json
import os
import pty
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_cli_test as w  # noqa: E402  (takes the program from sys.argv)

FILES = {
    ".claude/CLAUDE.md": ("# Claude's notes\n", 0o644),
    ".claude/hooks/run.sh": ("#!/bin/sh\necho hook\n", 0o755),
    ".claude/settings.json": ('{"theme": "dark"}\n', 0o600),
    ".codex/AGENTS.md": ("# Codex's notes\n", 0o644),
    ".codex/config.toml": ('model = "gpt"\n', 0o600),
}


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class RestoreNativeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="restore-native-e2e-")
        cls.home, cls.work = w.make_home(cls.tmp, '{"tray": {"enabled": false}}')
        for rel, (text, m) in FILES.items():
            p = os.path.join(cls.home, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "w") as f:
                f.write(text)
            os.chmod(p, m)
        cls.before = {rel: sha(os.path.join(cls.home, rel)) for rel in FILES}
        cls.d = w.Daemon(cls.home, cls.work)

    @classmethod
    def tearDownClass(cls):
        cls.d.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def cli(self, *args, stdin=None):
        r = subprocess.run([w.PROGRAM, *args], env=self.d.env, capture_output=True, text=True,
                           input=stdin, timeout=120)
        return r.returncode, r.stdout, r.stderr

    def on_terminal(self, *args, answer):
        """Runs the program with a terminal for stdin that already holds the answer."""
        master, slave = pty.openpty()
        try:
            os.write(master, answer.encode())
            r = subprocess.run([w.PROGRAM, *args], env=self.d.env, stdin=slave,
                               capture_output=True, text=True, timeout=120)
        finally:
            os.close(slave)
            os.close(master)
        return r.returncode, r.stdout, r.stderr

    def start_daemon(self, initial_backup):
        self.d.runs += 1
        self.d.err_path = os.path.join(self.home, "stderr-%d" % self.d.runs)
        args = [w.PROGRAM, "daemon", "serve", "--dir", self.work, "--quiet", "100ms",
                "--project-scan-interval", "0"]
        if not initial_backup:
            args.append("--no-initial-backup")
        with open(self.d.err_path, "wb") as err:
            self.d.proc = subprocess.Popen(args, env=self.d.env, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, stderr=err)
        assert w.wait_for(lambda: '"msg":"daemon ready"' in self.d.log()
                          and self.d.log().count('"msg":"daemon ready"') >= self.d.runs,
                          timeout=60), self.d.stderr() + self.d.log()

    def listing(self):
        code, out, err = self.cli("backups", "list", "--json")
        self.assertEqual(code, 0, err)
        return json.loads(out)

    def change(self):
        with open(os.path.join(self.home, ".claude/CLAUDE.md"), "w") as f:
            f.write("# changed\n")
        os.chmod(os.path.join(self.home, ".claude/CLAUDE.md"), 0o640)
        shutil.rmtree(os.path.join(self.home, ".claude/hooks"))
        with open(os.path.join(self.home, ".claude/added.md"), "w") as f:
            f.write("added after the snapshot\n")
        with open(os.path.join(self.home, ".codex/AGENTS.md"), "w") as f:
            f.write("# codex changed\n")

    def test_1_restore_without_and_through_the_daemon(self):
        code, out, _ = self.cli("backups", "list")
        self.assertEqual(code, 0)
        self.assertIn("no native snapshots under", out)
        self.assertEqual(self.listing(), [])
        code, _, err = self.cli("restore-native", "--yes")
        self.assertEqual(code, 1)
        self.assertIn("no pre-sync snapshots found under", err)

        # The daemon's start takes a safety snapshot of each agent.
        self.start_daemon(initial_backup=True)
        assert w.wait_for(lambda: len([b for b in self.listing() if b["kind"] == "pre-sync"]) >= 2,
                          timeout=60), self.d.log()
        self.d.stop()
        pre_sync = [b["id"] for b in self.listing() if b["kind"] == "pre-sync"]
        claude_id = [i for i in pre_sync if "claude" in i][0]

        self.change()
        changed_claude = sha(os.path.join(self.home, ".claude/CLAUDE.md"))
        # Without a terminal to confirm on, only --yes restores.
        code, out, err = self.cli("restore-native", "--from", claude_id, stdin="yes\n")
        self.assertEqual(code, 1)
        self.assertIn("no terminal to confirm on; pass --yes to restore without the prompt", err)
        self.assertEqual(sha(os.path.join(self.home, ".claude/CLAUDE.md")), changed_claude)
        # On a terminal it first says what it replaces (and what changed since) and how old the
        # snapshot is; a refused confirmation changes nothing.
        code, out, err = self.on_terminal("restore-native", "--from", claude_id, answer="no\n")
        self.assertEqual(code, 1)
        self.assertIn("aborted (no confirmation; pass --yes to skip the prompt)", err)
        self.assertRegex(out, r"from snapshot \"%s\", taken \S+Z \(\S+ ago\)" % claude_id)
        self.assertIn("It replaces 1 current file(s), creates 1 and leaves 1 as they are:\n"
                      "  %s/.claude/CLAUDE.md  (changed since the snapshot)\n" % self.home, out)
        self.assertEqual(sha(os.path.join(self.home, ".claude/CLAUDE.md")), changed_claude)

        # Without a daemon the command restores by itself.
        code, out, err = self.on_terminal("restore-native", "--from", claude_id, "--agent",
                                          "claude-code", answer="Y\n")
        self.assertEqual(code, 0, err)
        self.assertIn("restored 3 file(s) from %s (3 ok, 0 failed)" % json.dumps(claude_id), out)
        for rel in (".claude/CLAUDE.md", ".claude/hooks/run.sh", ".claude/settings.json"):
            self.assertEqual(sha(os.path.join(self.home, rel)), self.before[rel], rel)
        self.assertEqual(mode(os.path.join(self.home, ".claude/CLAUDE.md")), 0o640)
        self.assertEqual(mode(os.path.join(self.home, ".claude/hooks/run.sh")), 0o700)
        self.assertEqual(mode(os.path.join(self.home, ".claude/settings.json")), 0o600)
        with open(os.path.join(self.home, ".claude/added.md")) as f:
            self.assertEqual(f.read(), "added after the snapshot\n")
        with open(os.path.join(self.home, ".codex/AGENTS.md")) as f:
            self.assertEqual(f.read(), "# codex changed\n")
        pre_restore = out.split("reversible pre-restore snapshot of the prior state: ")[1].strip()

        # Through the daemon: the pre-restore snapshot gives the changed state back.
        self.start_daemon(initial_backup=False)
        code, out, err = self.cli("restore-native", "--from", os.path.basename(pre_restore),
                                  "--yes", "--json")
        self.assertEqual(code, 0, err + self.d.log())
        result = json.loads(out)
        self.assertTrue(all(f["ok"] for f in result["files"]))
        self.assertEqual(sha(os.path.join(self.home, ".claude/CLAUDE.md")), changed_claude)
        # An unknown snapshot is refused before anything is asked or written.
        code, _, err = self.cli("restore-native", "--from", "manual-none", "--yes")
        self.assertEqual(code, 1)
        self.assertIn("no such backup", err)
        self.d.stop()
        leftovers = [n for _, _, names in os.walk(self.home) for n in names
                     if n.startswith(".torvelin-restore-")]
        self.assertEqual(leftovers, [])

        # Without --from: each agent's newest complete safety snapshot, never one a crash cut
        # short (however new).
        newest = {}
        for b in self.listing():  # newest first
            if b["kind"] == "pre-sync":
                for agent in b["agents"]:
                    newest.setdefault(agent, b["id"])
        self.assertEqual(sorted(newest), ["claude-code", "codex"])
        crashed = os.path.join(self.home, ".torvelin/backups/pre-sync-zz-crashed")
        os.makedirs(os.path.join(crashed, "codex"))
        code, out, err = self.cli("restore-native", "--yes")
        shutil.rmtree(crashed)
        self.assertEqual(code, 0, err)
        self.assertEqual(out.count("restored "), 2, out)
        for i in newest.values():
            self.assertIn("from %s (" % json.dumps(i), out)
        if set(newest.values()) == set(pre_sync):
            for rel in FILES:
                self.assertEqual(sha(os.path.join(self.home, rel)), self.before[rel], rel)

    def test_2_a_deleted_agent_folder_is_restored(self):
        codex_ids = [b["id"] for b in self.listing()
                     if b["kind"] == "pre-sync" and b["agents"] == ["codex"]]
        self.assertTrue(codex_ids)
        codex = os.path.join(self.home, ".codex")
        state = os.path.join(self.home, ".torvelin/backups/.torvelin-native-restore-state")
        # Without a daemon, then through one (which finds no Codex installed at its start).
        for through_daemon in (False, True):
            shutil.rmtree(codex)
            if through_daemon:
                self.start_daemon(initial_backup=False)
            code, out, err = self.cli("restore-native", "--from", codex_ids[0], "--yes")
            if through_daemon:
                self.d.stop()
            self.assertEqual(code, 0, err + (self.d.log() if through_daemon else ""))
            self.assertIn("restored 2 file(s)", out)
            self.assertEqual(mode(codex), 0o700)
            for rel in (".codex/AGENTS.md", ".codex/config.toml"):
                self.assertEqual(sha(os.path.join(self.home, rel)), self.before[rel], rel)
                self.assertEqual(mode(os.path.join(self.home, rel)), 0o600, rel)
            self.assertEqual(os.listdir(state), [])



if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
