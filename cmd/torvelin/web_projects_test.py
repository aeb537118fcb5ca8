#!/usr/bin/python3
"""The projects and pending-projects endpoints end to end: curl against the built daemon in a
temporary HOME where Claude Code and Codex already hold notes, with real git repositories (a
remote, a subfolder, a linked worktree, a second clone) and Claude Code sessions whose working
folders are offered as pending projects. Usage: web_projects_test.py TORVELIN"""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_cli_test as w  # noqa: E402  (takes the program from sys.argv)

SHOP = "codehost.example/team/shop"
CART = "codehost.example/team/cart"
GIT_ENV = {"GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@example.invalid",
           "GIT_COMMITTER_NAME": "t", "GIT_COMMITTER_EMAIL": "t@example.invalid",
           "GIT_CONFIG_GLOBAL": "/dev/null", "GIT_CONFIG_SYSTEM": "/dev/null", "PATH": "/usr/bin:/bin"}


def git(cwd, *args):
    subprocess.run(["git", "-C", cwd, *args], check=True, env=GIT_ENV, capture_output=True)


def repo(path, remote):
    os.makedirs(path)
    git(path, "init", "-q", "-b", "main")
    git(path, "remote", "add", "origin", remote)
    git(path, "commit", "-q", "--allow-empty", "-m", "start")
    return path


def path_derived_id(path):
    """"local:" + 6 hex digits of SHA-256 of the path + ":" + the slug of its last element."""
    slug = re.sub(r"[^a-z0-9]+", "-", os.path.basename(path).lower()).strip("-") or "root"
    return "local:%s:%s" % (hashlib.sha256(path.encode()).hexdigest()[:6], slug)


def session(home, slug, cwd, sid):
    folder = os.path.join(home, ".claude", "projects", slug)
    os.makedirs(folder, exist_ok=True)
    row = {"parentUuid": None, "isSidechain": False, "type": "user", "cwd": cwd, "sessionId": sid,
           "version": "2.0.1", "message": {"role": "user", "content": "hello"},
           "uuid": sid + "-u1", "timestamp": "2026-03-01T10:00:00.000Z"}
    with open(os.path.join(folder, sid + ".jsonl"), "w") as f:
        f.write(json.dumps(row) + "\n")


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


class ProjectsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = os.path.realpath(tempfile.mkdtemp(prefix="web-projects-e2e-"))
        home, work = w.make_home(cls.tmp, '{"tray": {"enabled": false}, "web": {}, '
                                          '"sync": {"all": true}}')
        os.makedirs(os.path.join(home, ".claude"))
        write(os.path.join(home, ".claude", "CLAUDE.md"), "# Claude's notes\n")
        os.makedirs(os.path.join(home, ".codex"))
        write(os.path.join(home, ".codex", "AGENTS.md"), "# Codex's notes\n")
        write(os.path.join(home, ".codex", "config.toml"), 'model = "o3"\n')
        code = os.path.join(home, "code")
        cls.shop = repo(os.path.join(code, "shop"), "https://codehost.example/team/shop.git")
        cls.sub = os.path.join(cls.shop, "web")
        os.makedirs(cls.sub)
        cls.worktree = os.path.join(code, "shop-fix")
        git(cls.shop, "worktree", "add", "-q", cls.worktree)
        cls.clone = repo(os.path.join(code, "shop-copy"), "git@codehost.example:team/shop.git")
        cls.cart = repo(os.path.join(code, "cart"), "https://codehost.example/team/cart.git")
        # Claude Code has worked in the cart repository and in the shop's subfolder.
        session(home, "-code-cart", cls.cart, "8c1d2b6e-0000-4000-8000-000000000001")
        session(home, "-code-shop-web", cls.sub, "8c1d2b6e-0000-4000-8000-000000000002")
        cls.home, cls.work = home, work
        cls.d = w.Daemon(home, work)
        cls.d.start()
        cls.origin = cls.d.wait_web()["origin"]
        cls.csrf, cls.cookie = w.sign_in(cls.d, cls.origin)

    @classmethod
    def tearDownClass(cls):
        cls.d.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def call(cls, method, path, body=None):
        headers = ["Origin: " + cls.origin, "X-CSRF-Token: " + cls.csrf]
        data = None
        if body is not None:
            headers.append("Content-Type: application/json")
            data = body if isinstance(body, str) else json.dumps(body)
        r = w.curl(cls.origin + path, method=method, cookie=cls.cookie, headers=headers, data=data)
        return r, (json.loads(r.body) if r.body.strip() else None)

    def status_pending(self):
        code, out, err = self.d.cli("status", "--json")
        self.assertEqual(code, 0, err)
        return json.loads(out)["daemonInfo"].get("pendingProjects", [])

    def memory(self, pid):
        r, files = self.call("GET", "/api/projects/%s/memory" % pid.replace("/", "%2F"))
        self.assertEqual(r.status, 200, r.body)
        return {f["name"]: f["content"] for f in files}

    def test_1_register_remove_and_refusals(self):
        # Each refused body registers nothing.
        target = os.path.join(self.tmp, "loop")
        os.symlink(target, target)
        notes = os.path.join(self.home, "notes.txt")
        write(notes, "x")
        missing = os.path.join(self.home, "gone")
        refused = [
            ({"path": self.sub, "scope": "LOCAL"}, 'scope must be "local" or "global"'),
            ({"path": "code/shop"}, "path must be absolute: code/shop"),
            ({"path": notes}, "path does not exist or is not a directory: " + notes),
            ({"path": missing + "/"}, "path does not exist or is not a directory: " + missing),
            ({"path": target}, "path does not exist or is not a directory: " + target),
            ({}, "path is required"),
        ]
        for route in ("/api/projects", "/api/pending/anything/approve"):
            for body, text in refused:
                r, got = self.call("POST", route, body)
                self.assertEqual((r.status, got), (400, {"error": text, "code": "validation"}),
                                 (route, body))
            r, got = self.call("POST", route, "{")
            self.assertEqual(r.status, 400)
            self.assertTrue(got["error"].startswith("invalid JSON: "), got)
        r, got = self.call("POST", "/api/projects", {"path": self.sub, "agents": [""]})
        self.assertEqual((r.status, got), (500, {"error": "project: invalid agent name",
                                                 "code": "internal"}))
        r, before = self.call("GET", "/api/projects")
        self.assertEqual([p["path"] for p in before], [self.work])  # the watched directory only

        # A subfolder of the repository: the repository's ID, the subfolder's path and name.
        r, got = self.call("POST", "/api/projects", {"path": self.sub, "agents": ["codex"]})
        self.assertEqual(r.status, 201, r.body)
        self.assertEqual(got, {"id": SHOP, "path": self.sub, "scope": "local",
                               "agents": ["codex"], "displayName": "web", "vcs": "git"})
        # The linked worktree and the second clone are the same repository elsewhere: 409.
        for other in (self.worktree, self.clone):
            r, got = self.call("POST", "/api/projects", {"path": other})
            self.assertEqual(r.status, 409, r.body)
            self.assertEqual(got, {"code": "conflict", "error": (
                'project: location displacement refused: "%s" is already registered at %s, '
                'which still exists; use "torvelin project link" to re-point it to %s '
                "deliberately" % (SHOP, self.sub, other))})
        # A plain folder gets an ID from its path; approve answers 200 whatever the route's ID.
        plain = os.path.join(self.home, "Plain Notes")
        os.makedirs(plain)
        r, got = self.call("POST", "/api/pending/whatever/approve", {"path": plain, "scope": ""})
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(got, {"id": path_derived_id(plain), "path": plain, "scope": "local",
                               "agents": [], "displayName": "Plain Notes", "vcs": "none"})
        r, listed = self.call("GET", "/api/projects")
        self.assertEqual(sorted(p["id"] for p in listed),
                         sorted([SHOP, path_derived_id(plain), before[0]["id"]]))

        # The routes that answer 204 with no body.
        for method, path, body in [
                ("DELETE", "/api/projects/" + path_derived_id(plain), None),
                ("DELETE", "/api/projects/local:000000:never", None),
                ("POST", "/api/pending/codehost.example%2Fteam%2Fghost/deny", {"path": "/srv/ghost"}),
                ("POST", "/api/pending/codehost.example%2Fteam%2Fghost/restore", None),
                ("POST", "/api/pending/p/deny", "{not json"),
                ("POST", "/api/pending/p/restore", ""),
                ("POST", "/api/projects/%s/dismiss-suggestion" % SHOP.replace("/", "%2F"),
                 {"agent": "hermes"})]:
            r, got = self.call(method, path, body)
            self.assertEqual((r.status, r.body, r.header("content-type")), (204, b"", None),
                             (method, path))
        r, got = self.call("POST", "/api/projects/p/dismiss-suggestion", {"agent": ""})
        self.assertEqual((r.status, got), (400, {"error": "agent is required",
                                                 "code": "validation"}))
        r, listed = self.call("GET", "/api/projects")
        self.assertNotIn(path_derived_id(plain), [p["id"] for p in listed])
        with open(os.path.join(self.d.state, "projects.json")) as f:
            tombstones = [t["id"] for t in json.load(f).get("tombstones", [])]
        self.assertIn(path_derived_id(plain), tombstones)
        self.assertNotIn("local:000000:never", tombstones)

    def test_2_pending_list_matches_status(self):
        r, rows = self.call("GET", "/api/pending")
        self.assertEqual(r.status, 200, r.body)
        by = {p["id"]: p for p in rows}
        self.assertIn(CART, by, rows)
        self.assertEqual(by[CART]["source"], "discovered")
        self.assertEqual(by[CART]["samplePath"], self.cart)
        self.assertTrue(by[CART]["isGitRepo"])
        self.assertEqual(by[CART]["agents"], ["claude-code"])
        self.assertNotIn("denied", by[CART])

        # Denied entries: marked, and appended when nothing else names them.
        for pid, path in [(CART, self.cart), ("codehost.example/team/ghost", "/srv/ghost")]:
            r, _ = self.call("POST", "/api/pending/%s/deny" % pid.replace("/", "%2F"), {"path": path})
            self.assertEqual(r.status, 204)
        r, rows = self.call("GET", "/api/pending")
        by = {p["id"]: p for p in rows}
        self.assertTrue(by[CART]["denied"])
        self.assertEqual(by["codehost.example/team/ghost"],
                         {"id": "codehost.example/team/ghost", "artifactCount": 0,
                          "samplePath": "/srv/ghost", "source": "discovered", "denied": True})
        # The shop is registered for Codex only, and Claude Code works in its folder.
        suggestions = [dict(p) for p in rows if p["source"] == "agent-suggestion"]
        for p in suggestions:
            p.pop("lastActive", None)
        self.assertEqual(suggestions, [{"id": SHOP, "artifactCount": 0, "samplePath": self.sub,
                                        "source": "agent-suggestion",
                                        "suggestAgents": ["claude-code"]}])
        self.assertEqual(self.status_pending(), rows)

        # Restored, dismissed: gone from the list, in the status too.
        self.call("POST", "/api/pending/codehost.example%2Fteam%2Fghost/restore")
        self.call("POST", "/api/pending/%s/restore" % CART.replace("/", "%2F"))
        r, _ = self.call("POST", "/api/projects/%s/dismiss-suggestion" % SHOP.replace("/", "%2F"),
                         {"agent": "claude-code"})
        self.assertEqual(r.status, 204)
        r, rows = self.call("GET", "/api/pending")
        self.assertNotIn("codehost.example/team/ghost", [p["id"] for p in rows])
        self.assertFalse(any(p.get("denied") for p in rows), rows)
        self.assertFalse(any(p["source"] == "agent-suggestion" for p in rows), rows)
        self.assertEqual(self.status_pending(), rows)

    def test_3_registered_folders_are_watched_until_removed(self):
        r, listed = self.call("GET", "/api/projects")
        work_id = [p["id"] for p in listed if p["path"] == self.work][0]
        barrier = [0]

        def settled():
            """Writes the watched directory's CLAUDE.md and waits for its import: every edit made
            before it in a watched folder has been imported by then too."""
            barrier[0] += 1
            text = "# barrier %d\n" % barrier[0]
            write(os.path.join(self.work, "CLAUDE.md"), text)
            self.assertTrue(w.wait_for(lambda: self.memory(work_id).get("CLAUDE.md") == text, 30),
                            self.d.log()[-3000:])

        live, stale = os.path.join(self.home, "live"), os.path.join(self.home, "stale")
        ids = {}
        for folder in (live, stale):
            os.makedirs(folder)
            r, got = self.call("POST", "/api/projects", {"path": folder})
            self.assertEqual(r.status, 201, r.body)
            ids[folder] = got["id"]
            write(os.path.join(folder, "CLAUDE.md"), "# first\n")
            self.assertTrue(
                w.wait_for(lambda: self.memory(ids[folder]).get("CLAUDE.md") == "# first\n", 30),
                self.d.log()[-3000:])
        # The stale folder is deleted and made again before it is removed (the old one goes only
        # after the new one exists, so that the two cannot share an inode).
        os.rename(stale, stale + ".old")
        os.makedirs(stale)
        shutil.rmtree(stale + ".old")
        # The watcher has taken in the folder's going and coming before the removal (a removal
        # within moments of the new folder can race the watcher arming it: a fault still open).
        settled()
        for folder in (live, stale):
            r, _ = self.call("DELETE", "/api/projects/" + ids[folder])
            self.assertEqual(r.status, 204)
            write(os.path.join(folder, "CLAUDE.md"), "# after removal\n")
        settled()
        for folder in (live, stale):
            self.assertEqual(self.memory(ids[folder]), {"CLAUDE.md": "# first\n"}, folder)

    def test_4_link(self):
        cart = CART.replace("/", "%2F")
        for body, status, answer in [
                ({"localPath": "code/cart"}, 400,
                 {"error": "localPath must be absolute: code/cart", "code": "validation"}),
                ({}, 400, {"error": "localPath is required", "code": "validation"})]:
            r, got = self.call("POST", "/api/pending/%s/link" % cart, body)
            self.assertEqual((r.status, got), (status, answer))
        r, got = self.call("POST", "/api/pending/codehost.example%2Fteam%2Fnone/link",
                           {"localPath": self.cart})
        self.assertEqual((r.status, got), (404, {
            "error": "pending project not found: codehost.example/team/none", "code": "not_found"}))
        r, got = self.call("POST", "/api/pending/%s/link" % cart, {"localPath": self.cart + "/"})
        self.assertEqual((r.status, got), (200, {"linked": CART, "localPath": self.cart + "/"}))
        r, listed = self.call("GET", "/api/projects")
        self.assertIn({"id": CART, "path": self.cart, "scope": "local", "agents": [],
                       "displayName": CART, "vcs": "none"}, listed)
        r, got = self.call("POST", "/api/pending/%s/link" % cart, {"localPath": self.cart})
        self.assertEqual((r.status, got), (404, {
            "error": "pending project not found: " + CART, "code": "not_found"}))

    def test_5_project_link_reports_the_refanout(self):
        # The shop's memory goes into the store; then the registry is lost (a new device, a
        # restored store), so the shop is pending with that artifact.
        write(os.path.join(self.sub, "CLAUDE.md"), "# shop rules\n")
        self.assertTrue(w.wait_for(lambda: self.memory(SHOP).get("CLAUDE.md") == "# shop rules\n",
                                   30), self.d.log()[-3000:])
        before = os.stat(os.path.join(self.d.state, "portinfo.json")).st_mtime_ns
        self.d.stop()
        os.remove(os.path.join(self.d.state, "projects.json"))
        self.d.start()
        self.__class__.origin = self.d.wait_web(before)["origin"]
        self.__class__.csrf, self.__class__.cookie = w.sign_in(self.d, self.origin)
        r, rows = self.call("GET", "/api/pending")
        shop = [p for p in rows if p["id"] == SHOP]
        self.assertEqual(len(shop), 1, rows)
        self.assertGreaterEqual(shop[0]["artifactCount"], 1)
        code, out, err = self.d.cli("project", "link", SHOP, self.clone)
        self.assertEqual(code, 0, err)
        self.assertIn("project: linked %s \u2192 %s\n" % (SHOP, self.clone), out)
        n = re.search(r"project: materialized (\d+) pending artifacts to (.*)\n", out)
        self.assertIsNotNone(n, out)
        self.assertEqual(int(n.group(1)), shop[0]["artifactCount"])
        self.assertEqual(n.group(2), self.clone)


if __name__ == "__main__":
    unittest.main(verbosity=2)
