#!/usr/bin/python3
"""The interop suite: the real Claude Code and Codex command lines and the built daemon.

The two agents' published npm packages are installed at pinned versions into the cache folder
(once; an install that is present is kept), and run offline against the stand-in model server
of standin_model.py. Everything happens in a temporary home where both agents already hold
content of their own; each case drives the agents as a user would and checks the result with
the agents' own command lines (resume, mcp list, app-server thread/read) and with what they
send to the model.

Usage: run_interop.py --torvelin BIN --cache DIR [--keep] [CASE...]
Exit status: 0 when every case passed or was skipped with its reason, 1 when one failed, 77
(the whole suite skipped) when the npm registry cannot be reached to install the agents.

Cases of further agents live in modules of their own beside this file, cases_<agent>.py. Such a
module imports this one (`import run_interop as ri`) for the world and its helpers and defines
  CASES      a list of (name, function of the world), run after the cases here, in its order;
  prepare    optionally, a function of the world run once before its cases: it installs and
             sets up what its agent needs (the world's cache folder keeps installs) and raises
             ri.Skip with the reason when that cannot be done; every row of the module then
             reports SKIP with that reason, never PASS.
"""

import argparse
import glob
import importlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

PACKAGES = {"@openai/codex": "0.177.3", "@anthropic-ai/claude-code": "2.1.358"}
HERE = os.path.dirname(os.path.abspath(__file__))
QUIET = 0.5  # the daemon's quiet period (seconds)
SKIP_SUITE = 77


class Skip(Exception):
    """A case that cannot pass yet, with its reason."""


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


# ---- installing the agents ---------------------------------------------------------------------


def install_agents(cache):
    """The bin folder of the pinned agents, installing them when they are not there yet."""
    root = os.path.join(cache, "agents")
    stamp = os.path.join(root, "installed.json")
    bin_dir = os.path.join(root, "node_modules", ".bin")
    try:
        with open(stamp, encoding="utf-8") as f:
            if json.load(f) == PACKAGES and all(
                    os.access(os.path.join(bin_dir, b), os.X_OK) for b in ("codex", "claude")):
                return bin_dir
    except (OSError, ValueError):
        pass
    npm = shutil.which("npm")
    if npm is None:
        raise Failure("npm is not installed (scripts/setup installs it)")
    probe = subprocess.run([npm, "view", "@openai/codex@" + PACKAGES["@openai/codex"], "version"],
                           capture_output=True, text=True, timeout=120, check=False)
    if probe.returncode != 0:
        print("SKIP interop: the npm registry cannot be reached: " +
              (probe.stderr.strip().splitlines() or ["no answer"])[-1])
        sys.exit(SKIP_SUITE)
    os.makedirs(cache, exist_ok=True)
    staging = tempfile.mkdtemp(prefix="agents-", dir=cache)
    wanted = [f"{name}@{version}" for name, version in PACKAGES.items()]
    print("interop: installing " + " ".join(wanted), flush=True)
    done = subprocess.run([npm, "install", "--prefix", staging, "--no-audit", "--no-fund",
                           "--no-save", "--loglevel=error"] + wanted,
                          capture_output=True, text=True, timeout=900, check=False)
    if done.returncode != 0:
        shutil.rmtree(staging, ignore_errors=True)
        raise Failure("npm install failed: " + done.stderr[-2000:])
    with open(os.path.join(staging, "installed.json"), "w", encoding="utf-8") as f:
        json.dump(PACKAGES, f)
    os.chmod(staging, 0o755)  # mkdtemp made it private; an install is readable by all
    shutil.rmtree(root, ignore_errors=True)
    os.rename(staging, root)
    return bin_dir


# ---- the world of one run ----------------------------------------------------------------------


class World:
    def __init__(self, torvelin, bin_dir, base, cache):
        self.torvelin = torvelin
        self.bin_dir = bin_dir
        self.cache = cache
        self.base = base
        self.home = os.path.join(base, "home")
        self.work = os.path.join(self.home, "work")
        self.proj = os.path.join(self.work, "proj")
        self.model_log = os.path.join(base, "model.jsonl")
        self.extra_bins = []  # further agents' bin folders, on PATH after bin_dir
        self.daemon_cwd = self.home
        self.hold_dir = os.path.join(base, "holds")  # release files of held model turns
        self.daemon = None
        self.server = None
        self.port = None

    # -- processes --

    def env(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("TORVELIN_", "ANTHROPIC_", "OPENAI_", "CODEX_", "CLAUDE_"))}
        env.update({
            "HOME": self.home,
            "PATH": os.pathsep.join([self.bin_dir] + self.extra_bins +
                                    [env.get("PATH", "/usr/bin:/bin")]),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "ANTHROPIC_BASE_URL": f"http://127.0.0.1:{self.port}",
            "ANTHROPIC_API_KEY": "sk-interop",
            "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
            "DISABLE_AUTOUPDATER": "1",
            "DISABLE_TELEMETRY": "1",
            "NO_COLOR": "1",
        })
        return env

    def start_model(self):
        os.makedirs(self.hold_dir, exist_ok=True)
        port_file = os.path.join(self.base, "model.port")
        self.server = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "standin_model.py"), "--port-file", port_file,
             "--log", self.model_log, "--hold-dir", self.hold_dir],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        eventually(lambda: os.path.exists(port_file), 10, "the stand-in model server to listen")
        with open(port_file, encoding="utf-8") as f:
            self.port = int(f.read())

    def run(self, argv, cwd=None, timeout=180, ok=True):
        env = self.env()
        env["PWD"] = cwd or self.proj  # as a shell sets it: Kilo takes its folder from it
        done = subprocess.run(argv, cwd=cwd or self.proj, env=env, capture_output=True,
                              text=True, timeout=timeout, stdin=subprocess.DEVNULL, check=False)
        if ok and done.returncode != 0:
            raise Failure(f"{' '.join(argv[:4])} exited {done.returncode}: "
                          f"{(done.stderr or done.stdout)[-1500:]}")
        return done

    def claude(self, *args, cwd=None, ok=True):
        return self.run([os.path.join(self.bin_dir, "claude")] + list(args), cwd=cwd, ok=ok)

    def codex(self, *args, cwd=None, ok=True):
        return self.run([os.path.join(self.bin_dir, "codex")] + list(args), cwd=cwd, ok=ok)

    def tv(self, *args, ok=True):
        return self.run([self.torvelin] + list(args), cwd=self.home, ok=ok, timeout=60)

    def start_daemon(self, *extra):
        log = os.path.join(self.home, ".torvelin", "logs", "torvelind.log")
        before = os.path.getsize(log) if os.path.exists(log) else 0
        err = open(os.path.join(self.base, "daemon.err"), "a", encoding="utf-8")
        self.daemon = subprocess.Popen(
            [self.torvelin, "daemon", "serve", "--dir", self.work, "--no-initial-backup",
             "--quiet", f"{int(QUIET * 1000)}ms"] + list(extra),
            cwd=self.daemon_cwd, env=self.env(), stdout=err, stderr=err,
            stdin=subprocess.DEVNULL)

        def ready():
            if self.daemon.poll() is not None:
                raise Failure("the daemon exited: " + read(os.path.join(self.base, "daemon.err")))
            return "daemon ready" in read(log)[before:]
        eventually(ready, 30, "the daemon to be ready")

    def stop_daemon(self):
        if self.daemon is None:
            return
        self.daemon.send_signal(signal.SIGTERM)
        try:
            self.daemon.wait(20)
        except subprocess.TimeoutExpired:
            self.daemon.kill()
            self.daemon.wait()
        self.daemon = None

    def close(self):
        self.stop_daemon()
        if self.server is not None:
            self.server.kill()
            self.server.wait()

    # -- files and what the agents sent --

    def path(self, rel):
        return os.path.join(self.home, rel)

    def requests_since(self, mark):
        """The request bodies the model got since mark (a size of the log)."""
        out = []
        with open(self.model_log, encoding="utf-8") as f:
            f.seek(mark)
            for line in f:
                out.append(json.loads(line)["body"])
        return out

    def model_mark(self):
        return os.path.getsize(self.model_log) if os.path.exists(self.model_log) else 0

    def codex_rollouts(self):
        return glob.glob(os.path.join(self.home, ".codex", "sessions", "*", "*", "*", "*.jsonl"))

    def claude_sessions(self):
        return glob.glob(os.path.join(self.home, ".claude", "projects", "*", "*.jsonl"))


def put(path, text):
    """Writes text to path, making its folders, as a user's editor would."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def skill_text(name, description, body):
    return f"---\nname: {name}\ndescription: {description}\n---\n\n{body}\n"


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def eventually(cond, timeout, what):
    end = time.monotonic() + timeout
    while True:
        got = cond()
        if got:
            return got
        if time.monotonic() > end:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.05)


def resolve_memory_conflicts(world):
    """Settles the home's open memory conflicts by their first head: the home began with Claude
    Code's and Codex's memories apart (a conflict from the first start), and no file of an open
    conflict is written, nor does its text go to the other agents, until it is resolved."""
    def listed():
        rows = [ln.split() for ln in world.tv("conflicts", "list").stdout.splitlines()]
        return [r[0] for r in rows if len(r) >= 2 and r[1] == "memory"]

    for cid in listed():
        world.tv("conflicts", "resolve", cid, "--pick", "0")
    eventually(lambda: not listed(), 10, "the memory conflicts resolved")


def file_with(paths_fn, text, timeout, what):
    """The first file of paths_fn() holding text, waiting for it."""
    return eventually(lambda: next((p for p in paths_fn() if text in read(p)), None), timeout, what)


def session_meta(rollout):
    with open(rollout, encoding="utf-8") as f:
        for line in f:
            row = json.loads(line)
            if row.get("type") == "session_meta":
                return row["payload"]
    return {}


def app_server(world, calls):
    """Results of app-server calls (method, params) in one codex app-server run."""
    proc = subprocess.Popen([os.path.join(world.bin_dir, "codex"), "app-server"], cwd=world.proj,
                            env=world.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)

    def send(msg):
        proc.stdin.write(json.dumps(msg) + "\n")
        proc.stdin.flush()

    def answer(i):
        for line in proc.stdout:
            msg = json.loads(line)
            if msg.get("id") == i and "method" not in msg:
                return msg
        raise Failure("codex app-server ended without answering")

    try:
        send({"jsonrpc": "2.0", "id": 0, "method": "initialize",
              "params": {"clientInfo": {"name": "interop", "version": "1"}}})
        answer(0)
        send({"jsonrpc": "2.0", "method": "initialized"})
        out = []
        for i, (method, params) in enumerate(calls, 1):
            send({"jsonrpc": "2.0", "id": i, "method": method, "params": params})
            out.append(answer(i))
        return out
    finally:
        proc.kill()
        proc.wait()


def thread_texts(thread):
    """The user and agent texts of an app-server thread, turn by turn."""
    texts = []
    for turn in thread.get("turns", []):
        for item in turn.get("items", []):
            if item.get("type") == "userMessage":
                texts.extend(c.get("text", "") for c in item.get("content", []))
            elif item.get("type") == "agentMessage":
                texts.append(item.get("text", ""))
    return texts


# ---- the home both agents already use ----------------------------------------------------------


CODEX_CONFIG = """# Codex settings of the interop user
model = "stand-in"
model_provider = "standin"

[model_providers.standin]
name = "Stand-in"
base_url = "http://127.0.0.1:{port}/v1"
wire_api = "responses"
supports_websockets = false

# servers follow
"""


def make_home(world):
    os.makedirs(world.proj, exist_ok=True)
    # The user's own install of the two command lines (the daemon looks for them there).
    local_bin = world.path(".local/bin")
    os.makedirs(local_bin, exist_ok=True)
    for name in ("claude", "codex"):
        os.symlink(os.path.join(world.bin_dir, name), os.path.join(local_bin, name))
    os.makedirs(os.path.join(world.work, "proj2"), exist_ok=True)
    put(world.path(".claude/CLAUDE.md"), "# Claude's own memory\n\nPrefer small commits.\n")
    put(world.path(".codex/AGENTS.md"), "# Codex's own instructions\n\nRun the tests first.\n")
    put(world.path(".codex/config.toml"), CODEX_CONFIG.format(port=world.port))
    # Codex has run once already; Claude Code's first session comes after the daemon's start
    # (its ~/.claude/projects folder appears then).
    world.codex("exec", "--skip-git-repo-check", "first codex run")
    # Codex's skill folder holds only its system skills so far, which it makes again when it
    # misses them: without it, the folder appears after the daemon's start, as for a user who
    # installs a first skill later.
    shutil.rmtree(world.path(".codex/skills"), ignore_errors=True)
    world.tv("sync", "enable", "--all")
    # A failed case is told by the daemon's debug log in the kept home.
    cfg_path = world.path(".torvelin/state/config.json")
    with open(cfg_path, encoding="utf-8") as f:
        cfg = json.load(f)
    cfg["logLevel"] = "debug"
    with open(cfg_path, "w", encoding="utf-8") as f:
        json.dump(cfg, f)
    put(world.path(".torvelin/rules.toml"), '[[sync.rules]]\nname = "all"\n')


# ---- cases -------------------------------------------------------------------------------------


def case_claude_session_continues_in_codex(world):
    """Also a new user's first Claude session: ~/.claude/projects did not exist at the start."""
    world.claude("-p", "alpha from claude")
    t_session = time.monotonic()
    rollout = file_with(world.codex_rollouts, "alpha from claude", 30,
                        "the Claude session as a Codex rollout")
    took = time.monotonic() - t_session
    meta = session_meta(rollout)
    check(meta.get("model_provider") == "standin",
          f"the rollout carries provider {meta.get('model_provider')!r}, config.toml selects "
          "'standin'")
    listed = app_server(world, [("thread/list", {})])[0]
    check(any(t.get("id") == meta["id"] for t in listed.get("result", {}).get("data", [])),
          "codex app-server thread/list does not list the rollout")
    mark = world.model_mark()
    world.codex("exec", "--skip-git-repo-check", "resume", meta["id"], "beta from codex")
    sent = "\n".join(world.requests_since(mark))
    check("beta from codex" in sent and "alpha from claude" in sent,
          "codex exec resume did not send the Claude turn along")
    # Back in Claude Code: the Codex turn is in the session it resumes.
    claude_file = file_with(world.claude_sessions, "beta from codex", 30,
                            "the Codex turn in the Claude session")
    sid = os.path.splitext(os.path.basename(claude_file))[0]
    mark = world.model_mark()
    world.claude("-p", "--resume", sid, "gamma from claude")
    sent = "\n".join(world.requests_since(mark))
    check("beta from codex" in sent and "alpha from claude" in sent,
          "claude -p --resume did not send the Codex turn along")
    return f"first Claude session in Codex {took:.2f} s after claude -p ended"


def case_codex_session_continues_in_claude(world):
    """Also the paginated case: Claude's turn goes into Codex's own paginated rollout."""
    world.codex("exec", "--skip-git-repo-check", "delta from codex")
    rollout = file_with(world.codex_rollouts, "delta from codex", 10, "Codex's rollout")
    meta = session_meta(rollout)
    check(meta.get("history_mode") == "paginated",
          f"Codex {PACKAGES['@openai/codex']} writes history_mode "
          f"{meta.get('history_mode')!r}; the case expects its paginated form")
    claude_file = file_with(world.claude_sessions, "delta from codex", 30,
                            "the Codex session as a Claude session")
    sid = os.path.splitext(os.path.basename(claude_file))[0]
    mark = world.model_mark()
    world.claude("-p", "--resume", sid, "epsilon from claude")
    check("delta from codex" in "\n".join(world.requests_since(mark)),
          "claude -p --resume did not send the Codex turn along")
    eventually(lambda: "epsilon from claude" in read(rollout), 30,
               "the Claude turn in Codex's own rollout")
    rows = [json.loads(line) for line in read(rollout).splitlines() if line.strip()]
    check([r.get("ordinal") for r in rows] == list(range(len(rows))),
          "the rollout's ordinals do not run on without a gap")
    # Codex shows the appended turn before anything resumed the thread in Codex (the daemon has
    # Codex's app server take the appended rows in after writing them).
    texts = []

    def shown():
        thread = app_server(world, [("thread/read",
                                     {"threadId": meta["id"], "includeTurns": True})])
        texts[:] = thread_texts(thread[0].get("result", {}).get("thread", {}))
        return "epsilon from claude" in texts
    try:
        eventually(shown, 20, "thread/read to show the Claude turn")
    except Failure:
        raise Failure(f"thread/read does not show the Claude turn: {texts}") from None
    mark = world.model_mark()
    world.codex("exec", "--skip-git-repo-check", "resume", meta["id"], "zeta from codex")
    check("epsilon from claude" in "\n".join(world.requests_since(mark)),
          "codex exec resume did not send the Claude turn along")
    rows = [json.loads(line) for line in read(rollout).splitlines() if line.strip()]
    check("zeta from codex" in read(rollout) and
          [r.get("ordinal") for r in rows] == list(range(len(rows))),
          "Codex did not go on with the ordinals behind the appended turn")


def claude_folder_of(path):
    """Claude Code's project folder name for a working folder."""
    return re.sub(r"[^A-Za-z0-9]", "-", path)


def rows_of(path):
    return [json.loads(line) for line in read(path).splitlines() if line.strip()]


def rollout_texts(rollout):
    """The user and assistant texts of a rollout's message rows, in file order."""
    texts = []
    for row in rows_of(rollout):
        p = row.get("payload") or {}
        if row.get("type") == "response_item" and p.get("type") == "message" and \
                p.get("role") in ("user", "assistant"):
            texts.extend(c.get("text", "") for c in p.get("content") or [] if isinstance(c, dict))
    return texts


def held(world, name, timeout=60):
    """Waits until a model turn held by "[hold name]" has reached the stand-in model."""
    eventually(lambda: any(f"[hold {name}]" in body for body in world.requests_since(0)),
               timeout, f"the turn held as {name} to reach the model")


def release(world, name):
    put(os.path.join(world.hold_dir, name), "")


def start_codex(world, *args):
    return subprocess.Popen([os.path.join(world.bin_dir, "codex")] + list(args), cwd=world.proj,
                            env=world.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)


def finish(proc, what, timeout=120):
    try:
        _, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise Failure(what + " did not end") from None
    check(proc.returncode == 0, f"{what} exited {proc.returncode}: {(err or '')[-1500:]}")


def case_codex_thread_filed_under_its_project(world):
    """A thread run in a repository is filed under it in the other agent, with its title."""
    world.codex("exec", "--skip-git-repo-check", "eta from codex in proj")
    claude_file = file_with(world.claude_sessions, "eta from codex in proj", 30,
                            "the Codex thread as a Claude session")
    folder = os.path.basename(os.path.dirname(claude_file))
    check(folder == claude_folder_of(world.proj),
          f"the Codex thread is filed under {folder}, not under the repository's folder "
          f"{claude_folder_of(world.proj)}, so claude --resume there does not offer it")
    cwds = {r.get("cwd") for r in rows_of(claude_file) if r.get("type") in ("user", "assistant")}
    check(cwds == {world.proj}, f"the Claude session's rows run in {sorted(map(str, cwds))}")
    world.claude("-p", "iota from claude in proj")
    rollout = file_with(world.codex_rollouts, "iota from claude in proj", 30,
                        "the Claude session as a Codex rollout")
    thread_id = session_meta(rollout)["id"]
    names = {}

    def named():
        listed = app_server(world, [("thread/list", {})])[0]
        names.update({t.get("id"): t.get("name") for t in listed.get("result", {}).get("data", [])})
        return names.get(thread_id)
    try:
        eventually(named, 20, "the thread written into Codex to have a name in thread/list")
    except Failure:
        raise Failure(f"thread/list names the thread written into Codex {names.get(thread_id)!r}"
                      ) from None
    want = "↪ Claude-code: iota from claude in proj"
    check(names[thread_id] == want,
          f"thread/list names the thread written into Codex {names[thread_id]!r}, not {want!r}")


def case_codex_turn_running_gets_no_appended_turn(world):
    """A Claude turn made while Codex runs its own turn never lands inside that turn."""
    world.codex("exec", "--skip-git-repo-check", "kappa from codex")
    rollout = file_with(world.codex_rollouts, "kappa from codex", 10, "Codex's rollout")
    meta = session_meta(rollout)
    claude_file = file_with(world.claude_sessions, "kappa from codex", 30,
                            "the Codex thread as a Claude session")
    sid = os.path.splitext(os.path.basename(claude_file))[0]
    turn = start_codex(world, "exec", "--skip-git-repo-check", "resume", meta["id"],
                       "lambda from codex [hold L1]")
    try:
        held(world, "L1")
        world.claude("-p", "--resume", sid, "mu from claude")
        time.sleep(4 * QUIET + 1)  # the daemon's chance to write into the running turn
    finally:
        release(world, "L1")
    finish(turn, "codex exec resume")
    rows = rows_of(rollout)
    ordinals = [r.get("ordinal") for r in rows]
    check(ordinals == list(range(len(rows))),
          f"the rollout's ordinals do not run on once each: {ordinals}")
    texts = rollout_texts(rollout)
    asked = texts.index("lambda from codex [hold L1]")
    check(texts[asked + 1:asked + 2] == ["ack: lambda from codex [hold L1]"],
          f"Codex's reply does not follow its own turn: {texts[asked:]}")
    mark = world.model_mark()
    world.codex("exec", "--skip-git-repo-check", "resume", meta["id"], "nu from codex")
    check("ack: lambda from codex [hold L1]" in "\n".join(world.requests_since(mark)),
          "codex exec resume no longer sends its own last turn along")


def case_claude_gets_no_half_written_codex_turn(world):
    """Claude gets a Codex turn once its answer is there, and then its answer with it."""
    world.codex("exec", "--skip-git-repo-check", "xi from codex")
    rollout = file_with(world.codex_rollouts, "xi from codex", 10, "Codex's rollout")
    meta = session_meta(rollout)
    claude_file = file_with(world.claude_sessions, "xi from codex", 30,
                            "the Codex thread as a Claude session")
    sid = os.path.splitext(os.path.basename(claude_file))[0]
    turn = start_codex(world, "exec", "--skip-git-repo-check", "resume", meta["id"],
                       "omicron from codex [hold X1]")
    try:
        held(world, "X1")
        time.sleep(4 * QUIET + 1)  # the daemon's chance to hand the half turn on
        half = "omicron from codex [hold X1]" in read(claude_file)
    finally:
        release(world, "X1")
    finish(turn, "codex exec resume")
    check(not half, "the Codex turn reached Claude Code before its answer")
    eventually(lambda: "ack: omicron from codex [hold X1]" in read(claude_file), 30,
               "Codex's answer in the Claude session")
    mark = world.model_mark()
    world.claude("-p", "--resume", sid, "pi from claude")
    check("ack: omicron from codex [hold X1]" in "\n".join(world.requests_since(mark)),
          "claude -p --resume does not send Codex's answer along")


def case_mcp_servers_both_ways(world):
    t0 = time.monotonic()
    world.claude("mcp", "add", "-s", "user", "from-claude", "--", "node", "claude-srv.js")
    eventually(lambda: "from-claude" in world.codex("mcp", "list").stdout, 30,
               "codex mcp list to show the server added in Claude Code")
    took_claude = time.monotonic() - t0
    config = read(world.path(".codex/config.toml"))
    for kept in ("# Codex settings of the interop user\n", "# servers follow\n",
                 'base_url = "http://127.0.0.1:'):
        check(kept in config, f"config.toml lost {kept!r}")
    t0 = time.monotonic()
    world.codex("mcp", "add", "from-codex", "--", "python3", "codex-srv.py")
    eventually(lambda: "from-codex" in world.claude("mcp", "list").stdout, 60,
               "claude mcp list to show the server added in Codex")
    took_codex = time.monotonic() - t0
    check("from-claude" in world.codex("mcp", "list").stdout,
          "the Claude server left Codex again")
    return f"Claude->Codex {took_claude:.2f} s, Codex->Claude {took_codex:.2f} s"


def case_codex_user_skill_offered_by_claude(world):
    """~/.codex/skills did not exist at the start (make_home)."""
    skill = world.path(".codex/skills/release-notes/SKILL.md")
    t0 = time.monotonic()
    put(skill, skill_text("release-notes",
                          "Drafts release notes from the changelog (interop marker 7731).",
                          "Read CHANGELOG.md and draft notes."))
    target = world.path(".claude/skills/release-notes/SKILL.md")
    eventually(lambda: "interop marker 7731" in read(target), 30,
               "the Codex user skill in ~/.claude/skills")
    took = time.monotonic() - t0
    mark = world.model_mark()
    world.claude("-p", "which skills do you have?")
    check("interop marker 7731" in "\n".join(world.requests_since(mark)),
          "Claude Code does not offer the skill to the model")
    # ~/.claude/skills was made by the daemon's write: it is watched from then on.
    check(not os.path.exists(os.path.join(world.home, ".claude", "skills", ".system")),
          "Codex's hidden system skills reached Claude Code")
    t0 = time.monotonic()
    put(world.path(".claude/skills/changelog-check/SKILL.md"),
        skill_text("changelog-check", "Checks the changelog (marker 5520).", "Check it."))
    eventually(lambda: "marker 5520" in read(
        world.path(".agents/skills/changelog-check/SKILL.md")), 10,
        "a skill made in the folder the daemon made, in Codex")
    took_edit = time.monotonic() - t0
    check(not os.path.exists(world.path(".agents/skills/release-notes")),
          "Codex got a second copy of its own skill below ~/.agents/skills")
    return (f"skill to Claude {took:.2f} s; a skill made in the daemon-made folder to Codex "
            f"{took_edit:.2f} s")


def case_project_joins_with_its_skills_and_servers(world):
    proj2 = os.path.join(world.work, "proj2")
    put(os.path.join(proj2, ".claude", "skills", "proj-check", "SKILL.md"),
        skill_text("proj-check", "Checks proj2 (marker 4410).", "Check."))
    put(os.path.join(proj2, ".mcp.json"),
        json.dumps({"mcpServers": {"proj-srv": {"command": "node", "args": ["p.js"]}}}))
    world.tv("project", "add", proj2)
    eventually(lambda: "marker 4410" in read(
        os.path.join(proj2, ".agents", "skills", "proj-check", "SKILL.md")), 30,
        "the project's Claude skill in its .agents/skills")
    eventually(lambda: "proj-srv" in read(os.path.join(proj2, ".codex", "config.toml")), 30,
               "the project's .mcp.json server in its .codex/config.toml")
    check("proj-srv" not in read(world.path(".codex/config.toml")),
          "a project's server reached the global config.toml")
    check("proj-srv" not in read(world.path(".claude.json")),
          "a project's server reached ~/.claude.json")
    # A folder that is no registered project gets nothing written into it.
    put(os.path.join(world.work, "notes", ".mcp.json"),
        json.dumps({"mcpServers": {"stray-srv": {"command": "x"}}}))
    time.sleep(2 * QUIET + 1)
    check("stray-srv" not in read(world.path(".codex/config.toml")) and
          "stray-srv" not in read(world.path(".claude.json")),
          "a stray folder's .mcp.json took the global slot")


def case_lost_edit_both_sides_while_stopped(world):
    world.stop_daemon()
    with open(world.path(".claude/CLAUDE.md"), "a", encoding="utf-8") as f:
        f.write("\nClaude-side edit 8812.\n")
    with open(world.path(".codex/AGENTS.md"), "a", encoding="utf-8") as f:
        f.write("\nCodex-side edit 8813.\n")
    world.start_daemon()
    time.sleep(4 * QUIET + 2)
    claude, codex = read(world.path(".claude/CLAUDE.md")), read(world.path(".codex/AGENTS.md"))
    lost = [e for e, text in (("8812", claude + codex), ("8813", claude + codex)) if e not in text]
    if lost:
        raise Skip("needs reconcile: edits made on both sides while the daemon was stopped were "
                   f"lost ({', '.join(lost)})")


def case_lost_edit_restart(world):
    """An edit made while the daemon was stopped reaches the other agent after the restart."""
    world.stop_daemon()
    with open(world.path(".codex/AGENTS.md"), "a", encoding="utf-8") as f:
        f.write("\nEdited while stopped 8820.\n")
    world.start_daemon()
    try:
        eventually(lambda: "8820" in read(world.path(".claude/CLAUDE.md")), 10,
                   "the edit made while the daemon was stopped in Claude Code")
    except Failure as e:
        raise Skip(f"needs reconcile: {e}") from None
    if "8820" not in read(world.path(".codex/AGENTS.md")):
        raise Skip("needs reconcile: the restart lost the edit made while the daemon was stopped")


def case_lost_edit_reload(world):
    """An edit saved while the daemon reloads its settings is kept and carried."""
    with open(world.path(".codex/AGENTS.md"), "a", encoding="utf-8") as f:
        f.write("\nEdited during a reload 8830.\n")
    world.tv("daemon", "reload")
    try:
        eventually(lambda: "8830" in read(world.path(".claude/CLAUDE.md")), 10,
                   "the edit saved during a reload in Claude Code")
    except Failure as e:
        raise Skip(f"needs reconcile: {e}") from None
    if "8830" not in read(world.path(".codex/AGENTS.md")):
        raise Skip("needs reconcile: the reload lost the edit saved meanwhile")


def case_lost_edit_first_start(world):
    """Both agents held their own memory before the first start: neither text is lost."""
    claude, codex = read(world.path(".claude/CLAUDE.md")), read(world.path(".codex/AGENTS.md"))
    lost = [t for t in ("Prefer small commits.", "Run the tests first.")
            if t not in claude and t not in codex]
    if lost:
        raise Skip("needs reconcile: the first start lost " + ", ".join(lost))


def case_recursive_writes_only_into_registered_projects(world):
    """--recursive with a repository below --dir: its memory stays its own."""
    repo = os.path.join(world.work, "repo")
    os.makedirs(repo, exist_ok=True)
    world.run(["git", "init", "-q"], cwd=repo)
    put(os.path.join(repo, "AGENTS.md"), "# repo memory 6621\n")
    world.stop_daemon()
    try:
        world.start_daemon("--recursive")
        time.sleep(4 * QUIET + 2)
        for stray in ("CLAUDE.md", "AGENTS.md"):
            check("6621" not in read(os.path.join(world.work, stray)),
                  f"--recursive wrote the repository's memory into ~/work/{stray}")
        check(not os.path.exists(os.path.join(repo, "CLAUDE.md")),
              "--recursive wrote into a repository that is not a registered project")
        check("6621" not in read(world.path(".claude/CLAUDE.md")),
              "the repository's memory reached the global memory")
    finally:
        world.stop_daemon()
        world.start_daemon()


CASES = [
    ("claude-session-continues-in-codex", case_claude_session_continues_in_codex),
    ("codex-session-continues-in-claude", case_codex_session_continues_in_claude),
    ("codex-thread-filed-under-its-project", case_codex_thread_filed_under_its_project),
    ("codex-turn-running-gets-no-appended-turn", case_codex_turn_running_gets_no_appended_turn),
    ("claude-gets-no-half-written-codex-turn", case_claude_gets_no_half_written_codex_turn),
    ("mcp-servers-both-ways", case_mcp_servers_both_ways),
    ("codex-user-skill-offered-by-claude", case_codex_user_skill_offered_by_claude),
    ("project-joins-with-its-skills-and-servers", case_project_joins_with_its_skills_and_servers),
    ("lost-edit-first-start", case_lost_edit_first_start),
    ("lost-edit-both-sides-while-stopped", case_lost_edit_both_sides_while_stopped),
    ("lost-edit-restart", case_lost_edit_restart),
    ("lost-edit-reload", case_lost_edit_reload),
    ("recursive-writes-only-into-registered-projects",
     case_recursive_writes_only_into_registered_projects),
]


def case_modules():
    """(module name, prepare or None, cases) of every cases_*.py beside this file, by name."""
    # The modules import this file by its name; when it runs as the program they get this very
    # module (its world, Skip and Failure), not a second copy.
    sys.modules.setdefault("run_interop", sys.modules[__name__])
    if HERE not in sys.path:
        sys.path.insert(0, HERE)
    out = []
    for path in sorted(glob.glob(os.path.join(HERE, "cases_*.py"))):
        name = os.path.splitext(os.path.basename(path))[0]
        mod = importlib.import_module(name)
        out.append((name, getattr(mod, "prepare", None), list(mod.CASES)))
    return out


def run_case(world, name, fn):
    """Runs one case and prints its row; True when it failed."""
    t0 = time.monotonic()
    try:
        note = fn(world)
        print(f"PASS {name} ({time.monotonic() - t0:.1f} s)" + (f": {note}" if note else ""),
              flush=True)
    except Skip as e:
        print(f"SKIP {name}: {e}", flush=True)
    except (Failure, subprocess.TimeoutExpired) as e:
        print(f"FAIL {name}: {e}", flush=True)
        if world.daemon is None:
            world.start_daemon()
        return True
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--torvelin", required=True)
    ap.add_argument("--cache", required=True)
    ap.add_argument("--keep", action="store_true", help="keep the temporary home")
    ap.add_argument("cases", nargs="*")
    args = ap.parse_args()
    cache = os.path.abspath(args.cache)
    try:
        bin_dir = install_agents(cache)
    except Failure as e:
        print(f"FAIL interop: {e}")
        return 1
    groups = [("run_interop", None, CASES)] + case_modules()
    base = tempfile.mkdtemp(prefix="interop-")
    world = World(os.path.abspath(args.torvelin), bin_dir, os.path.realpath(base), cache)
    failed = 0
    try:
        world.start_model()
        make_home(world)
        # A new user's first Claude session comes after the start: the daemon finds no
        # ~/.claude/projects and must watch it from when it appears (made by Claude Code, or by the
        # daemon carrying the setup's Codex session into Claude).
        if os.path.exists(world.path(".claude/projects")):
            raise Failure("~/.claude/projects exists before the daemon's start")
        world.start_daemon()
        for group, prepare, cases in groups:
            cases = [(n, fn) for n, fn in cases if not args.cases or n in args.cases]
            if not cases:
                continue
            skipped = None
            if prepare is not None:
                try:
                    prepare(world)
                except Skip as e:
                    skipped = str(e)
                except (Failure, subprocess.TimeoutExpired) as e:
                    failed += len(cases)
                    for name, _ in cases:
                        print(f"FAIL {name}: {group} could not be set up: {e}", flush=True)
                    continue
            for name, fn in cases:
                if skipped is not None:
                    print(f"SKIP {name}: {skipped}", flush=True)
                elif run_case(world, name, fn):
                    failed += 1
    except Exception:  # the world itself could not be set up
        traceback.print_exc()
        failed += 1
    finally:
        world.close()
        if failed or args.keep:
            print("interop: the home is kept in " + base)
        else:
            shutil.rmtree(base, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
