#!/usr/bin/python3
"""The Kilo adapter's tests against the real Kilo command line.

Kilo's published npm package (@kilocode/cli-linux-x64, pinned) is installed into the cache folder
once, as run_interop.py installs the other agents, and the kilo package's test program runs its
real-Kilo cases with that `kilo` first on PATH.

Usage: kilo_real.py --tests TV_KILO_TEST --cache DIR
Exit status: that of the test program; 77 (skipped) when the npm registry cannot be reached.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

PACKAGE, VERSION = "@kilocode/cli-linux-x64", "7.7.9"
SKIP = 77


def install(cache):
    root = os.path.join(cache, "kilo")
    stamp = os.path.join(root, "installed.json")
    bin_dir = os.path.join(root, "node_modules", "@kilocode", "cli-linux-x64", "bin")
    try:
        with open(stamp, encoding="utf-8") as f:
            if json.load(f) == {PACKAGE: VERSION} and os.access(os.path.join(bin_dir, "kilo"),
                                                                  os.X_OK):
                return bin_dir
    except (OSError, ValueError):
        pass
    npm = shutil.which("npm")
    if npm is None:
        print("kilo_real: npm is not installed (scripts/setup installs it)", file=sys.stderr)
        sys.exit(1)
    probe = subprocess.run([npm, "view", f"{PACKAGE}@{VERSION}", "version"], capture_output=True,
                           text=True, timeout=120, check=False)
    if probe.returncode != 0:
        print("SKIP kilo_real: the npm registry cannot be reached")
        sys.exit(SKIP)
    os.makedirs(cache, exist_ok=True)
    staging = tempfile.mkdtemp(prefix="kilo-", dir=cache)
    done = subprocess.run([npm, "install", "--prefix", staging, "--no-audit", "--no-fund",
                           "--no-save", "--loglevel=error", f"{PACKAGE}@{VERSION}"],
                          capture_output=True, text=True, timeout=900, check=False)
    if done.returncode != 0:
        shutil.rmtree(staging, ignore_errors=True)
        print("kilo_real: npm install failed: " + done.stderr[-2000:], file=sys.stderr)
        sys.exit(1)
    with open(os.path.join(staging, "installed.json"), "w", encoding="utf-8") as f:
        json.dump({PACKAGE: VERSION}, f)
    os.chmod(staging, 0o755)
    shutil.rmtree(root, ignore_errors=True)
    os.rename(staging, root)
    return bin_dir


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tests", required=True)
    ap.add_argument("--cache", required=True)
    args = ap.parse_args()
    bin_dir = install(args.cache)
    env = dict(os.environ)
    env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "/usr/bin:/bin")
    env["TORVELIN_REQUIRE_REAL_KILO"] = "1"  # a case that finds no Kilo fails instead of skipping
    done = subprocess.run([args.tests, "--gtest_filter=RealKilo*"],
                          env=env, stdin=subprocess.DEVNULL, check=False)
    sys.exit(done.returncode)


if __name__ == "__main__":
    main()
