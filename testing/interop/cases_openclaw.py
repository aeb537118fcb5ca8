"""OpenClaw's interop cases: the real OpenClaw command line beside Claude Code and Codex.

OpenClaw's published npm package (pinned) and the Node it needs (its own npm package, pinned)
are installed into the interop cache once. OpenClaw runs offline against the stand-in model
server (an "anthropic-messages" provider whose base URL is the server) and keeps its sessions in
its agent database, ~/.openclaw/agents/main/agent/openclaw-agent.sqlite. Each case checks the
result with the agents' own command lines and with what they send to the model.
"""

import glob
import json
import os
import shutil
import sqlite3
import subprocess
import tempfile
import time

import run_interop as ri

PACKAGES = {"openclaw": "2026.9.6", "node": "24.24.0"}
AGENT_DB = ".openclaw/agents/main/agent/openclaw-agent.sqlite"
_bin = {}  # "node" and "openclaw": the installed bin folders


def _install(cache):
    """The bin folders of the pinned Node and OpenClaw, installing them when they are not there."""
    root = os.path.join(cache, "openclaw")
    stamp = os.path.join(root, "installed.json")
    # Each in a prefix of its own: an install into one prefix would drop the other package.
    bins = [os.path.join(root, "node", "node_modules", ".bin"),
            os.path.join(root, "app", "node_modules", ".bin")]
    try:
        with open(stamp, encoding="utf-8") as f:
            if json.load(f) == PACKAGES and all(
                    os.access(os.path.join(b, n), os.X_OK) for b, n in zip(bins, ("node", "openclaw"))):
                return bins
    except (OSError, ValueError):
        pass
    npm = shutil.which("npm")
    if npm is None:
        raise ri.Skip("npm is not installed (scripts/setup installs it)")
    os.makedirs(cache, exist_ok=True)
    staging = tempfile.mkdtemp(prefix="openclaw-", dir=cache)

    def npm_install(prefix, wanted, path_first):
        env = dict(os.environ)
        env["PATH"] = path_first + os.environ.get("PATH", "/usr/bin:/bin")
        done = subprocess.run([npm, "install", "--prefix", os.path.join(staging, prefix),
                               "--no-audit", "--no-fund", "--no-save", "--loglevel=error", wanted],
                              env=env, capture_output=True, text=True, timeout=900, check=False)
        if done.returncode != 0:
            shutil.rmtree(staging, ignore_errors=True)
            lines = [ln for ln in done.stderr.splitlines() if "complete log" not in ln]
            raise ri.Skip(f"npm install {wanted} failed: " + " ".join(lines[-4:]))

    npm_install("node", "node@" + PACKAGES["node"], "")
    # OpenClaw's install script refuses an older Node: its own Node comes first on PATH.
    npm_install("app", "openclaw@" + PACKAGES["openclaw"],
                os.path.join(staging, "node", "node_modules", ".bin") + os.pathsep)
    with open(os.path.join(staging, "installed.json"), "w", encoding="utf-8") as f:
        json.dump(PACKAGES, f)
    os.chmod(staging, 0o755)
    shutil.rmtree(root, ignore_errors=True)
    os.rename(staging, root)
    return bins


def _env(world):
    env = world.env()
    env["PATH"] = os.pathsep.join(_bin["path"]) + os.pathsep + env["PATH"]
    return env


def oc(world, *args, ok=True, timeout=240):
    done = subprocess.run([os.path.join(_bin["path"][1], "openclaw")] + list(args),
                          cwd=world.home, env=_env(world), capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL, check=False)
    if ok and done.returncode != 0:
        raise ri.Failure(f"openclaw {' '.join(args[:3])} exited {done.returncode}: "
                         f"{(done.stderr or done.stdout)[-1500:]}")
    return done


def oc_turn(world, text, session_id=None):
    """One OpenClaw turn (a new session, or session_id continued); what the model got."""
    mark = world.model_mark()
    args = ["agent", "--local", "-m", text, "--json"]
    if session_id:
        args += ["--session-id", session_id]
    oc(world, *args)
    return "\n".join(world.requests_since(mark))


def db_sessions(world):
    """{session id: transcript text} of OpenClaw's agent database."""
    path = world.path(AGENT_DB)
    if not os.path.exists(path):
        return {}
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5)
    try:
        out = {}
        for sid, event in con.execute(
                "SELECT session_id, event_json FROM transcript_events "
                "WHERE event_json IS NOT NULL ORDER BY session_id, seq"):
            out[sid] = out.get(sid, "") + event + "\n"
        return out
    except sqlite3.Error:
        return {}
    finally:
        con.close()


def listed_session_ids(world):
    done = oc(world, "sessions", "--json")
    return {s.get("sessionId") for s in json.loads(done.stdout).get("sessions", [])}


def session_with(world, text, timeout, what):
    """The ID of the OpenClaw session holding text that `openclaw sessions` lists."""
    sid = ri.eventually(lambda: next((s for s, t in db_sessions(world).items() if text in t),
                                     None), timeout, what)
    ri.check(sid in listed_session_ids(world), f"openclaw sessions does not list {sid} ({what})")
    return sid


def continued_session(world, native_sid, text, what):
    """The OpenClaw session holding text: OpenClaw's own native_sid, the only one holding it."""
    sid = session_with(world, text, 60, what)
    holding = sorted(s for s, t in db_sessions(world).items() if text in t)
    ri.check(holding == [native_sid],
             f"{what}: {holding} hold it, not OpenClaw's own session {native_sid} alone")
    return sid


def prepare(world):
    try:
        _bin["path"] = _install(world.cache)
    except subprocess.TimeoutExpired:
        raise ri.Skip("npm install of openclaw timed out") from None
    ri.put(world.path(".openclaw/openclaw.json"), json.dumps({
        "models": {"mode": "replace", "providers": {"standin": {
            "baseUrl": f"http://127.0.0.1:{world.port}", "apiKey": "sk-interop",
            "api": "anthropic-messages",
            "models": [{"id": "stand-in", "name": "Stand-in", "reasoning": False,
                        "input": ["text"], "contextWindow": 100000, "maxTokens": 4000}]}}},
        "agents": {"defaults": {"model": {"primary": "standin/stand-in"}}},
    }, indent=2) + "\n")
    # OpenClaw has run once (its agent database exists) before the daemon takes it up.
    oc_turn(world, "first openclaw run")
    ri.check(os.path.exists(world.path(AGENT_DB)), "OpenClaw made no agent database")
    # The user's skills folder (OpenClaw's first run makes none); the daemon watches it from the
    # start.
    os.makedirs(world.path(".openclaw/workspace/skills"), exist_ok=True)
    world.tv("sync", "enable", "--all")
    world.stop_daemon()
    world.start_daemon()


def _claude_session_with(world, text, timeout, what):
    f = ri.file_with(world.claude_sessions, text, timeout, what)
    return os.path.splitext(os.path.basename(f))[0]


def case_openclaw_session_continues_in_claude(world):
    oc_turn(world, "alpha from openclaw")
    native = session_with(world, "alpha from openclaw", 30, "the OpenClaw turn in its database")
    t0 = time.monotonic()
    sid = _claude_session_with(world, "alpha from openclaw", 60,
                               "the OpenClaw session as a Claude session")
    took = time.monotonic() - t0
    mark = world.model_mark()
    world.claude("-p", "--resume", sid, "beta from claude")
    ri.check("alpha from openclaw" in "\n".join(world.requests_since(mark)),
             "claude -p --resume did not send the OpenClaw turn along")
    oc_sid = continued_session(world, native, "beta from claude", "the Claude turn in OpenClaw")
    sent = oc_turn(world, "gamma from openclaw", oc_sid)
    ri.check("beta from claude" in sent and "alpha from openclaw" in sent,
             "openclaw agent --session-id did not send the Claude turn along")
    return f"OpenClaw session in Claude {took:.2f} s after openclaw agent ended"


def case_openclaw_session_continues_in_codex(world):
    oc_turn(world, "delta from openclaw")
    native = session_with(world, "delta from openclaw", 30, "the OpenClaw turn in its database")
    rollout = ri.file_with(world.codex_rollouts, "delta from openclaw", 60,
                           "the OpenClaw session as a Codex rollout")
    meta = ri.session_meta(rollout)
    listed = ri.app_server(world, [("thread/list", {})])[0]
    name = {t.get("id"): t.get("name") for t in listed.get("result", {}).get("data", [])}.get(
        meta["id"])
    ri.check(name and name.startswith("↪ Openclaw: "),
             f"thread/list names the OpenClaw session {name!r}, not after its first prompt")
    mark = world.model_mark()
    world.codex("exec", "--skip-git-repo-check", "resume", meta["id"], "epsilon from codex")
    ri.check("delta from openclaw" in "\n".join(world.requests_since(mark)),
             "codex exec resume did not send the OpenClaw turn along")
    oc_sid = continued_session(world, native, "epsilon from codex", "the Codex turn in OpenClaw")
    sent = oc_turn(world, "zeta from openclaw", oc_sid)
    ri.check("epsilon from codex" in sent and "delta from openclaw" in sent,
             "openclaw agent --session-id did not send the Codex turn along")


def case_claude_session_continues_in_openclaw(world):
    world.claude("-p", "eta from claude")
    oc_sid = session_with(world, "eta from claude", 60, "the Claude session in OpenClaw")
    sent = oc_turn(world, "theta from openclaw", oc_sid)
    ri.check("eta from claude" in sent, "openclaw agent --session-id did not send the Claude turn")
    _claude_session_with(world, "theta from openclaw", 60, "the OpenClaw turn back in Claude")
    # doctor --fix has nothing of ours to move or repair: no session file is written beside the
    # database, and the MCP servers of earlier rows are in OpenClaw's own form, so the daemon does
    # not write openclaw.json while doctor runs ("The config changed after Doctor prepared these
    # repairs"; with Kilo's rows before it, a server's "type": "stdio" that doctor dropped came
    # back through Kilo's read-back of kilo.jsonc).
    doctor = oc(world, "doctor", "--fix", "--non-interactive", ok=False)
    if doctor.returncode != 0:
        # The servers of earlier rows (commands that do not exist) fill its output: left out.
        out = "\n".join(ln for ln in (doctor.stdout + doctor.stderr).splitlines()
                        if "[bundle-mcp]" not in ln and "MCP error" not in ln)
        if "Session transcript reconciliation was revoked" in out:
            raise ri.Skip("openclaw doctor --fix gave up its transcript check "
                          "(\"Session transcript reconciliation was revoked\")")
        raise ri.Failure(f"openclaw doctor --fix exited {doctor.returncode}: {out[-1500:]}")
    world.claude("-p", "iota from claude")
    session_with(world, "iota from claude", 60, "a later Claude session in OpenClaw")
    files = glob.glob(world.path(".openclaw/agents/*/sessions/*.jsonl"))
    ri.check(not files, f"session files were written beside OpenClaw's database: {files}")


INSTRUCTIONS_CLOSE = "<!-- /torvelin:instructions -->"


def instructions_block(text):
    """The instructions block of OpenClaw's AGENTS.md text ("" without one)."""
    start = text.find("<!-- torvelin:instructions -->")
    end = text.find(INSTRUCTIONS_CLOSE, start)
    return text[start:end] if start >= 0 and end >= 0 else ""


def case_openclaw_memory_both_ways(world):
    ri.resolve_memory_conflicts(world)
    # The user's instructions reach OpenClaw as one block of its workspace AGENTS.md, the file it
    # loads; the template its first run wrote there stays, and stays OpenClaw's (its MEMORY.md
    # is a memory log, which goes only into the other agents' memory logs).
    agents = world.path(".openclaw/workspace/AGENTS.md")
    template = "If `BOOTSTRAP.md` exists"
    ri.check(template in ri.read(agents), "OpenClaw's first run left no AGENTS.md template")
    with open(world.path(".claude/CLAUDE.md"), "a", encoding="utf-8") as f:
        f.write("\nClaude memory marker 3302.\n")
    ri.eventually(lambda: "3302" in instructions_block(ri.read(agents)), 30,
                  "the Claude memory in the block of OpenClaw's AGENTS.md")
    sent = oc_turn(world, "what do you remember?")
    ri.check("3302" in sent, "openclaw agent did not send the Claude memory to the model")
    ri.check(template in ri.read(agents), "OpenClaw's template left its AGENTS.md")
    # The user's edit inside the block goes to the other agents; the template never does.
    text = ri.read(agents)
    ri.put(agents, text.replace(INSTRUCTIONS_CLOSE, "OpenClaw memory marker 3301.\n" +
                                INSTRUCTIONS_CLOSE, 1))
    ri.eventually(lambda: "3301" in ri.read(world.path(".claude/CLAUDE.md")), 30,
                  "the OpenClaw memory in Claude Code")
    ri.eventually(lambda: "3301" in ri.read(world.path(".codex/AGENTS.md")), 30,
                  "the OpenClaw memory in Codex")
    for other in (".claude/CLAUDE.md", ".codex/AGENTS.md"):
        ri.check(template not in ri.read(world.path(other)),
                 f"OpenClaw's AGENTS.md template reached {other}")
    sent = oc_turn(world, "and now?")
    ri.check("3301" in sent and "3302" in sent,
             "openclaw agent did not send the instructions block along")


def case_openclaw_skill_both_ways(world):
    t0 = time.monotonic()
    ri.put(world.path(".openclaw/workspace/skills/oc-notes/SKILL.md"),
           ri.skill_text("oc-notes", "Writes notes (OpenClaw marker 3311).", "Write notes."))
    ri.eventually(lambda: "3311" in ri.read(world.path(".claude/skills/oc-notes/SKILL.md")), 30,
                  "the OpenClaw skill in Claude Code")
    took = time.monotonic() - t0
    ri.eventually(lambda: "3311" in ri.read(world.path(".agents/skills/oc-notes/SKILL.md")), 30,
                  "the OpenClaw skill in Codex")
    ri.put(world.path(".claude/skills/cl-notes/SKILL.md"),
           ri.skill_text("cl-notes", "Checks notes (Claude marker 3312).", "Check notes."))
    ri.eventually(lambda: "cl-notes" in oc(world, "skills", "list").stdout, 30,
                  "openclaw skills list to show the Claude skill")
    return f"OpenClaw skill in Claude Code {took:.2f} s"


def case_openclaw_mcp_server_both_ways(world):
    oc(world, "mcp", "set", "from-openclaw", json.dumps({"command": "node", "args": ["oc.js"]}))
    ri.eventually(lambda: "from-openclaw" in world.claude("mcp", "list").stdout, 30,
                  "claude mcp list to show the server set in OpenClaw")
    ri.eventually(lambda: "from-openclaw" in world.codex("mcp", "list").stdout, 30,
                  "codex mcp list to show the server set in OpenClaw")
    world.claude("mcp", "add", "-s", "user", "claude-for-oc", "--", "node", "c.js")
    ri.eventually(lambda: "claude-for-oc" in oc(world, "mcp", "list").stdout, 30,
                  "openclaw mcp list to show the server added in Claude Code")
    ri.check("standin" in ri.read(world.path(".openclaw/openclaw.json")),
             "openclaw.json lost its model settings")


CASES = [
    ("openclaw-session-continues-in-claude", case_openclaw_session_continues_in_claude),
    ("openclaw-session-continues-in-codex", case_openclaw_session_continues_in_codex),
    ("claude-session-continues-in-openclaw", case_claude_session_continues_in_openclaw),
    ("openclaw-memory-both-ways", case_openclaw_memory_both_ways),
    ("openclaw-skill-both-ways", case_openclaw_skill_both_ways),
    ("openclaw-mcp-server-both-ways", case_openclaw_mcp_server_both_ways),
]
