#!/usr/bin/python3
"""The embedded dashboard as the built daemon serves it, driven with curl: the index page and its
revalidation, hashed assets and their cache policy, conditional and range requests, paths that try
to leave the tree, the header manifest and the index page's CSP meta. A build without the
dashboard answers 503 with its placeholder. Usage: web_dashboard_test.py TORVELIN"""

import json
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_cli_test as wt  # noqa: E402  (takes TORVELIN from the command line)

from web_cli_test import curl  # noqa: E402

NO_CACHE = "no-cache, must-revalidate"
IMMUTABLE = "public, max-age=31536000, immutable"


class DashboardTest(unittest.TestCase):
    login = wt.WebServerTest.login

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="web-dashboard-")
        home, work = wt.make_home(cls.tmp, '{"tray": {"enabled": false}, "web": {}}')
        cls.d = wt.Daemon(home, work)
        cls.d.start()
        info = cls.d.wait_web()
        cls.origin = info["origin"]
        cls.index = curl(cls.origin + "/")
        cls.built = cls.index.status != 503

    @classmethod
    def tearDownClass(cls):
        cls.d.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def need_dashboard(self):
        if not self.built:
            self.skipTest("this build carries no dashboard (no node or web/node_modules)")

    def get(self, path, *args, **kw):
        return curl(self.origin + path, "--path-as-is", *args, **kw)

    def asset_names(self):
        body = self.index.body.decode()
        script = re.search(r'<script type="module" src="/(assets/[^"]+\.js)"', body).group(1)
        style = re.search(r'<link rel="stylesheet" href="/(assets/[^"]+\.css)"', body).group(1)
        return script, style

    def test_placeholder_without_the_dashboard(self):
        if self.built:
            self.skipTest("this build carries the dashboard")
        for path in ("/", "/conflicts/x", "/assets/main-ABCDEFGH.js"):
            r = self.get(path)
            self.assertEqual(r.status, 503, path)
            self.assertEqual(r.header("content-type"), "text/html; charset=utf-8")
            self.assertEqual(r.header("cache-control"), NO_CACHE)
            self.assertIn(b"not part of this build", r.body)
            self.assertIn(b"scripts/setup", r.body)

    def test_index_and_its_entity_tag(self):
        self.need_dashboard()
        r = self.index
        self.assertEqual(r.status, 200)
        tag = r.header("etag")
        self.assertRegex(tag, r'^"sha256-[0-9a-f]{64}"$')
        self.assertEqual(r.header("content-type"), "text/html; charset=utf-8")
        self.assertEqual(r.header("cache-control"), NO_CACHE)
        # Client routes, the index's own name and a missing asset: the same page and tag.
        for path in ("/conflicts/abc", "/index-local.html", "/assets/missing-ABCDEFGH.js"):
            o = self.get(path)
            self.assertEqual((o.status, o.body, o.header("etag"), o.header("cache-control")),
                             (200, r.body, tag, NO_CACHE), path)
            self.assertEqual(self.get(path, headers=["If-None-Match: " + tag]).status, 304, path)
        n = self.get("/", headers=["If-None-Match: " + tag])
        self.assertEqual((n.status, n.body), (304, b""))
        for other in ("W/" + tag, tag + ', "x"'):
            self.assertEqual(self.get("/", headers=["If-None-Match: " + other]).status, 200, other)
        head = self.get("/", method="HEAD")
        self.assertEqual((head.status, head.body), (200, b""))
        self.assertEqual(head.header("content-length"), str(len(r.body)))

    def test_assets_cache_policy_and_ranges(self):
        self.need_dashboard()
        script, style = self.asset_names()
        js = self.get("/" + script)
        self.assertEqual((js.status, js.header("cache-control")), (200, IMMUTABLE))
        self.assertEqual(js.header("content-type"), "text/javascript; charset=utf-8")
        css = self.get("/" + style)
        self.assertEqual((css.status, css.header("content-type")), (200, "text/css; charset=utf-8"))
        self.assertEqual(self.get("/" + script + ".map").header("content-type"), "application/json")
        chunks = json.loads(self.get("/asset-manifest.json").body)["chunks"]
        conflict = chunks["src/pages/ConflictDetailPage.tsx"]
        self.assertRegex(conflict, r"^assets/ConflictDetailPage-[A-Z0-9]{8}\.js$")
        c = self.get("/" + conflict)
        self.assertEqual((c.status, c.header("cache-control")), (200, NO_CACHE))
        self.assertEqual(self.get("/favicon.svg").header("content-type"), "image/svg+xml")
        # Revalidation of a file by its own tag.
        self.assertEqual(self.get("/" + script, headers=["If-None-Match: " + js.header("etag")]).status, 304)
        # A range in the middle; one past the end; and the ones answered whole.
        size = len(js.body)
        part = self.get("/" + script, headers=["Range: bytes=10-19"])
        self.assertEqual((part.status, part.body), (206, js.body[10:20]))
        self.assertEqual(part.header("content-range"), "bytes 10-19/%d" % size)
        over = self.get("/" + script, headers=["Range: bytes=%d-" % size])
        self.assertEqual((over.status, over.header("content-range")), (416, "bytes */%d" % size))
        for ranges in (["bytes=5-2"], ["bytes=0-1,4-5"], ["bytes=x-y"], ["pages=0-1"],
                       ["bytes=0-1", "bytes=2-3"]):
            whole = self.get("/" + script, headers=["Range: " + v for v in ranges])
            self.assertEqual((whole.status, whole.body), (200, js.body), ranges)
        # The API is never the dashboard's.
        _, cookie = self.login()
        self.assertEqual(curl(self.origin + "/api/nothing", cookie=cookie).body, b"404 page not found\n")

    def test_paths_stay_inside_the_tree(self):
        self.need_dashboard()
        script, _ = self.asset_names()
        for path in ("/../../../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/assets/%2E%2E/%2e%2e/etc/passwd",
                     "//etc/passwd", "/favicon.svg%00", "/assets/%00", "/.%2e/", "/assets//" + script[7:],
                     "/" + script + "/", "/assets/..%2f..%2fetc/passwd"):
            r = self.get(path)
            seen = [path]
            while r.status == 301:  # the server's canonical form, then ours
                loc = r.header("location")
                self.assertTrue(loc.startswith("/") and not loc.startswith("//"), (path, loc))
                self.assertNotIn("..", loc)
                seen.append(loc)
                self.assertLess(len(seen), 4, seen)
                r = self.get(loc)
            self.assertEqual(r.status, 200, seen)
            self.assertNotIn(b"root:", r.body, seen)
            self.assertIn(r.body, (self.index.body, self.get("/" + script).body), seen)

    def test_header_manifest_and_the_csp_meta(self):
        self.need_dashboard()
        manifest = json.loads(self.get("/daemon-http-headers.json").body)
        self.assertEqual(manifest["formatVersion"], 1)
        for name, value in manifest["headers"].items():
            self.assertEqual(self.index.header(name), value, name)
        policy = self.index.header("content-security-policy")
        directives = [d.strip() for d in policy.split(";")]
        without = "; ".join(d for d in directives if not d.startswith("frame-ancestors"))
        self.assertNotEqual(without, policy)
        meta = re.search(r'<meta http-equiv="Content-Security-Policy" content="([^"]*)">',
                         self.index.body.decode()).group(1)
        self.assertEqual(meta, without)
        self.assertEqual(manifest["htmlMeta"]["Content-Security-Policy"], without)

    def test_legal_notices_of_the_bundle(self):
        self.need_dashboard()
        legal = json.loads(self.get("/legal/manifest.json").body)
        names = [w["name"] for w in legal["works"]]
        self.assertIn("preact", names)
        for w in legal["works"] + [{"file": legal["notice"]}]:
            r = self.get("/legal/" + w["file"])
            self.assertEqual((r.status, r.header("content-type")), (200, "text/plain; charset=utf-8"), w)
            self.assertGreater(len(r.body), 100, w)


if __name__ == "__main__":
    unittest.main(verbosity=2)
