#!/usr/bin/python3
"""secret set and rotate of the built program: a value typed at the hidden prompt in a tmux pane
never shows on the captured screen, an interrupt there leaves the terminal echoing, and piped
input keeps every byte but one final line feed; tool show of an imported MCP server names its
secrets, never their values.

    secret_cli_test.py PATH/TO/torvelin
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import merge_cli_test  # noqa: E402  (the tmux pane helpers)


class SecretAtATerminal(merge_cli_test.TerminalTest):
    def setUp(self):
        super().setUp()
        self.secrets = os.path.join(self.tmp, "secrets")

    def reveal(self, *names):
        r = subprocess.run([merge_cli_test.PROGRAM, "secret", "get", *names, "--reveal",
                            "--secrets-root", self.secrets], env=self.env, capture_output=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_typed_value_is_not_echoed(self):
        self.start("secret", "set", "token", "--secrets-root", self.secrets)
        self.answer("Secret value (input hidden, end with Enter): ", "hunter2-typed")
        s = self.wait_screen("EXIT=")
        self.assertIn("EXIT=0", s)
        self.assertIn("wrote global token (13 bytes)", s)
        self.assertNotIn("hunter2", s)
        self.assertEqual(self.reveal("token"), b"hunter2-typed\n")

    def test_interrupt_at_the_prompt_restores_echo(self):
        # The pane's shell outlives the interrupt (a trap), so the terminal can be looked at.
        self.tmux("new-session", "-d", "-s", "t", "-x", "220", "-y", "60",
                  f"trap true INT; '{merge_cli_test.PROGRAM}' secret set token --secrets-root "
                  f"'{self.secrets}'; echo EXIT=$?; sleep 600")
        self.wait_screen("input hidden, end with Enter): ")
        self.tmux("send-keys", "-t", "t", "half-typed", "C-c")
        s = self.wait_screen("EXIT=")
        self.assertIn("EXIT=130", s)
        self.assertNotIn("half-typed", s)
        # The pane's terminal echoes again: what is typed now (read by nobody) shows.
        self.tmux("send-keys", "-t", "t", "-l", "echoed-again")
        self.wait_screen("echoed-again")
        self.assertFalse(os.path.exists(os.path.join(self.secrets, "token")))

    def test_rotate_prompts_and_an_empty_line_is_a_value(self):
        art = "01954a00-0000-7000-8000-000000000007"
        subprocess.run([merge_cli_test.PROGRAM, "secret", "set", art, "key", "--value", "old",
                        "--secrets-root", self.secrets], env=self.env, check=True, timeout=60,
                       stdout=subprocess.DEVNULL)
        self.start("secret", "rotate", art, "key", "--secrets-root", self.secrets)
        self.wait_screen("input hidden, end with Enter): ")
        self.tmux("send-keys", "-t", "t", "Enter")
        s = self.wait_screen("EXIT=")
        self.assertIn("EXIT=0", s)
        self.assertIn(f"rotated {art}/key (0 bytes)", s)
        self.assertEqual(self.reveal(art, "key"), b"\n")

    def test_piped_input_keeps_a_carriage_return(self):
        for name, data, want in [("crlf", b"abc\r\n", b"abc\r\n"), ("two", b"x\n\n", b"x\n")]:
            r = subprocess.run([merge_cli_test.PROGRAM, "secret", "set", name, "--secrets-root",
                                self.secrets], input=data, env=self.env, capture_output=True,
                               timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertNotIn(b"input hidden", r.stderr)
            self.assertEqual(self.reveal(name), want)
            with open(os.path.join(self.secrets, name), "rb") as f:
                self.assertEqual(f.read(), data[:-1])


class ToolSecretsOfAnImportedServer(unittest.TestCase):
    def test_tool_show_names_the_secrets_sorted_and_never_a_value(self):
        tmp = tempfile.mkdtemp(prefix="secret-cli-")
        self.addCleanup(shutil.rmtree, tmp, True)
        env = {"HOME": tmp, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
        values = ["ghp_value_never_shown", "sk-live-never-shown"]
        with open(os.path.join(tmp, ".claude.json"), "w") as f:
            json.dump({"mcpServers": {"gh": {"type": "stdio", "command": "npx",
                                             "args": ["-y", "gh-mcp"],
                                             "env": {"GITHUB_TOKEN": values[0],
                                                     "API_KEY": values[1]}}}}, f)

        def cli(*args):
            r = subprocess.run([merge_cli_test.PROGRAM, *args], env=env, capture_output=True,
                               text=True, timeout=60)
            self.assertEqual(r.returncode, 0, f"{args}: {r.stderr}")
            for v in values:
                self.assertNotIn(v, r.stdout + r.stderr, args)
            return r.stdout

        tool = cli("import", "claude-code", os.path.join(tmp, ".claude.json")).split()[0]
        shown = cli("tool", "show", tool)
        self.assertIn("  format:      tcf.mcp.v1\n  secretsRefs: 2\n"
                      "    - gh.API_KEY\n    - gh.GITHUB_TOKEN\n", shown)
        self.assertIn("  secretsRefs:   2\n", cli("tool", "capabilities", tool))
        self.assertRegex(cli("tool", "list"), tool + r"\s+\.claude\.json\s+global\s+2\s+off\s")


if __name__ == "__main__":
    merge_cli_test.PROGRAM = sys.argv.pop(1)
    unittest.main()
