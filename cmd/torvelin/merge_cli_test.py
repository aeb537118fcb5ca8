#!/usr/bin/python3
"""merge and resolve of the built program at a terminal: each runs in a tmux pane and its prompts
are answered with send-keys as a person types them, reading the screen with capture-pane.

    merge_cli_test.py PATH/TO/torvelin
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAM = ""


class TerminalTest(unittest.TestCase):
    def setUp(self):
        if shutil.which("tmux") is None:
            self.skipTest("tmux is not installed (scripts/debian-packages.txt lists it)")
        self.tmp = tempfile.mkdtemp(prefix="merge-cli-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.env = {"HOME": self.home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8",
                    "TERM": "xterm"}
        self.store = os.path.join(self.home, ".torvelin", "store")
        self.sock = os.path.join(self.tmp, "tmux.sock")
        self.addCleanup(self.tmux, "kill-server", check=False)

    def run_cli(self, *args):
        r = subprocess.run([PROGRAM, *args], env=self.env, capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, f"{args}: {r.stderr}")
        return r.stdout

    def tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-S", self.sock, *args], env=self.env, check=check,
                              capture_output=True, text=True, timeout=30)

    def screen(self):
        return self.tmux("capture-pane", "-p", "-J", "-S", "-200", "-t", "t").stdout

    def wait_screen(self, text, after=0):
        """The screen once it shows text past offset after (60 s at most)."""
        end = time.monotonic() + 60
        while True:
            s = self.screen()
            if text in s[after:]:
                return s
            if time.monotonic() > end:
                self.fail(f"the screen never showed {text!r}:\n{s}")
            time.sleep(0.05)

    def start(self, *args):
        """Runs the program with args in a new pane; the pane prints EXIT=<code> at the end."""
        line = " ".join(["'" + a.replace("'", "'\\''") + "'" for a in (PROGRAM, *args)])
        self.tmux("new-session", "-d", "-s", "t", "-x", "220", "-y", "60",
                  f"{line}; echo EXIT=$?; sleep 600")

    def answer(self, prompt, keys):
        s = self.wait_screen(prompt)
        self.tmux("send-keys", "-t", "t", "-l", keys)
        self.tmux("send-keys", "-t", "t", "Enter")
        return len(s.rstrip())

    def log(self, kind, artifact):
        path = os.path.join(self.store, "events", kind, artifact + ".jsonl")
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]


class MergeAtATerminal(TerminalTest):
    def setUp(self):
        super().setUp()
        # A memory imported from Claude Code's notes, and a branch alt forked at its head.
        watched = os.path.join(self.tmp, "watched")
        os.makedirs(watched)
        out = os.path.join(self.tmp, "watch-out")
        with open(out, "w") as o:
            w = subprocess.Popen([PROGRAM, "watch", "claude-code", watched, "--quiet", "50ms",
                                  "--store", self.store], env=self.env, stdout=o,
                                 stderr=subprocess.DEVNULL)
        try:
            self.wait_file(out, "Ctrl-C to stop")
            with open(os.path.join(watched, "CLAUDE.md"), "w") as f:
                f.write("# notes\n")
            self.wait_file(out, "watch: imported")
        finally:
            w.send_signal(2)
            w.wait(timeout=60)
        listed = self.run_cli("list", "--kind", "memory", "--store", self.store).splitlines()
        self.id = listed[1].split()[0]
        head = self.log("memories", self.id)[-1]["hash"]
        self.run_cli("fork", self.id, "--from", head, "--to-agent", "codex", "--branch", "alt",
                     "--no-materialize", "--store", self.store)

    def wait_file(self, path, text):
        end = time.monotonic() + 60
        while True:
            with open(path) as f:
                if text in f.read():
                    return
            if time.monotonic() > end:
                self.fail(f"{path} never showed {text!r}")
            time.sleep(0.05)

    def test_n_way_prompts_for_destination_confirmation_and_side(self):
        self.start("merge", self.id, "--strategy", "manual", "--store", self.store)
        self.answer("Pick [1]: ", "1")
        self.answer("Continue? [y/N] ", " y ")
        self.answer("Pick [A/B]: ", "b")
        s = self.wait_screen("EXIT=")
        self.assertIn("EXIT=0", s)
        self.assertIn("Detected 2 diverging branches:", s)
        self.assertIn("Which branch should become the destination?\n> 1) main\n  2) alt\n", s)
        self.assertIn('Will merge alt into "main" in that order.', s)
        self.assertIn("Manual merge resolver \u2014 divergent heads:", s)
        self.assertIn('merged 1 branch(es) into "main"', s)
        merge = self.log("memories", self.id)[-1]
        self.assertEqual(merge["type"], "merge")
        self.assertEqual(merge["branch"], "main")
        self.assertEqual(merge["mergeFromBranch"], "alt")
        self.assertEqual(merge["mergeStrategy"], "manual")
        self.assertEqual(merge["mergeResolutionNotes"], "picked B (into-side) interactively")
        self.assertEqual(merge["payload"]["content"], "# notes\n")

    def test_no_at_the_confirmation_writes_nothing(self):
        before = len(self.log("memories", self.id))
        self.start("merge", self.id, "--store", self.store)
        self.answer("Pick [1]: ", "alt")
        self.answer("Continue? [y/N] ", "")
        s = self.wait_screen("EXIT=")
        self.assertIn('Will merge main into "alt" in that order.', s)
        self.assertIn("aborted", s)
        self.assertIn("EXIT=1", s)
        self.assertEqual(len(self.log("memories", self.id)), before)


class ResolveAtATerminal(TerminalTest):
    def test_picks_the_typed_head(self):
        self.id = "01954a00-0000-7000-8000-000000000abc"
        conflicts = os.path.join(self.home, ".torvelin", "state", "conflicts")
        os.makedirs(conflicts, mode=0o700)
        heads = []
        for i, (agent, text) in enumerate((("claude-code", "left side"), ("codex", "right side"),
                                           ("hermes", "third side"))):
            payload = {"format": "markdown", "content": text}
            heads.append({"sourceAgent": agent, "eventId": f"gone-{i}", "contentSha256": f"h{i}",
                          "absTimestamp": 1.5, "payloadPreview": text, "fullPayload": payload})
        path = os.path.join(conflicts, self.id + ".json")
        with open(path, "w") as f:
            json.dump({"artifactId": self.id, "kind": "memory", "heads": heads}, f)
        os.chmod(path, 0o600)
        self.run_cli("list", "--store", self.store)
        self.start("resolve", self.id, "--store", self.store)
        self.answer("Pick [1]: ", "3")
        s = self.wait_screen("EXIT=")
        self.assertIn("Which head should become canonical?\n> 1) claude-code  left side\n"
                      "  2) codex  right side\n  3) hermes  third side\n", s)
        self.assertIn(f"resolved {self.id} (winner: head 2, source hermes)", s)
        self.assertIn("EXIT=0", s)
        last = self.log("memories", self.id)[-1]
        self.assertEqual(last["type"], "resolution")
        self.assertEqual(last["payload"]["content"], "third side")


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
