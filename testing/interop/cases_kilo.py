"""Kilo's cases of the interop suite: the real Kilo command line beside Claude Code and Codex.

Kilo's published package (pinned, the one kilo_real.py installs) goes into the cache folder once.
Kilo talks to the stand-in model through its Anthropic provider; it has made a session of its
own before the daemon starts. Each case pairs Kilo with Claude Code and with Codex, both ways,
and checks with the agents' own command lines (session list, run --session, mcp list), with a
read-only look into kilo.db, and with what each sends to the model. Without a Kilo that can be
installed, every case skips with the reason.
"""

import json
import os
import sqlite3

import kilo_real
import run_interop as ri

KILO_CONFIG = """// Kilo settings of the interop user
{
  "$schema": "https://app.kilo.ai/config.json",
  "model": "standin/stand-in",
  "provider": {
    "standin": {
      "npm": "@ai-sdk/anthropic",
      "name": "Stand-in",
      "options": {"baseURL": "http://127.0.0.1:%d/v1", "apiKey": "sk-interop"},
      "models": {"stand-in": {"name": "stand-in"}}
    }
  }
}
"""

_state = {"bin": None, "skip": None}


def install(cache):
    """The bin folder of the pinned Kilo, or None with the reason in _state["skip"]."""
    try:
        return kilo_real.install(cache)
    except SystemExit:  # kilo_real printed why
        _state["skip"] = f"{kilo_real.PACKAGE}@{kilo_real.VERSION} cannot be installed"
        return None


def prepare(world, cache=None):
    """Kilo installed into the cache folder, configured and run once while the daemon is stopped
    (a daemon that was running is started again, with Kilo on its PATH)."""
    bin_dir = install(cache or world.cache)
    if bin_dir is None:
        return
    _state["bin"] = bin_dir
    if bin_dir not in world.extra_bins:
        world.extra_bins.append(bin_dir)
    running = world.daemon is not None
    if running:
        world.stop_daemon()
    os.makedirs(world.proj, exist_ok=True)
    ri.put(world.path(".config/kilo/kilo.jsonc"), KILO_CONFIG % world.port)
    kilo(world, "run", "kilo before the start 6100", cwd=world.proj)
    if running:
        world.start_daemon()


def kilo(world, *args, cwd=None, ok=True):
    return world.run([os.path.join(_state["bin"], "kilo")] + list(args), cwd=cwd or world.proj,
                     ok=ok, timeout=240)


def needs_kilo(fn):
    def case(world):
        if _state["bin"] is None:
            raise ri.Skip(_state["skip"] or "Kilo is not installed")
        return fn(world)
    case.__doc__ = fn.__doc__
    return case


def kilo_sessions(world, cwd):
    """Kilo's sessions as `kilo session list` shows them in cwd."""
    out = kilo(world, "session", "list", "--format", "json", cwd=cwd).stdout
    start = out.find("[")
    return json.loads(out[start:]) if start >= 0 else []


def kilo_sessions_with(world, text):
    """The ids of the sessions of Kilo's database that hold text."""
    db = world.path(".local/share/kilo/kilo.db")
    try:
        with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=5) as con:
            rows = con.execute("SELECT DISTINCT session_id FROM part WHERE data LIKE ?",
                               (f"%{text}%",)).fetchall()
    except sqlite3.Error:
        return []
    return [r[0] for r in rows]


def kilo_session_with(world, text, timeout):
    """The id of the session of Kilo's database that holds text, once `kilo session list` in the
    home folder lists it."""

    found = ri.eventually(lambda: kilo_sessions_with(world, text), timeout,
                          f"a Kilo session with {text!r}")
    sid = found[0]
    listed = [s.get("id") for s in kilo_sessions(world, world.home)]
    ri.check(sid in listed, f"kilo session list in the home folder does not list {sid}: {listed}")
    return sid


def sent_since(world, mark):
    return "\n".join(world.requests_since(mark))


# ---- cases -------------------------------------------------------------------------------------


@needs_kilo
def case_kilo_memory_both_ways(world):
    ri.resolve_memory_conflicts(world)
    kilo_memory = world.path(".config/kilo/AGENTS.md")
    with open(world.path(".claude/CLAUDE.md"), "a", encoding="utf-8") as f:
        f.write("\nClaude edit for Kilo 6201.\n")
    ri.eventually(lambda: "6201" in ri.read(kilo_memory), 30, "the Claude memory in Kilo")
    mark = world.model_mark()
    kilo(world, "run", "what do you remember?")
    ri.check("6201" in sent_since(world, mark), "Kilo does not send the synced memory along")
    with open(kilo_memory, "a", encoding="utf-8") as f:
        f.write("\nKilo edit 6202.\n")
    ri.eventually(lambda: "6202" in ri.read(world.path(".codex/AGENTS.md")), 30,
                  "the Kilo memory edit in Codex")
    ri.eventually(lambda: "6202" in ri.read(world.path(".claude/CLAUDE.md")), 30,
                  "the Kilo memory edit in Claude Code")
    with open(world.path(".codex/AGENTS.md"), "a", encoding="utf-8") as f:
        f.write("\nCodex edit for Kilo 6203.\n")
    ri.eventually(lambda: "6203" in ri.read(kilo_memory), 30, "the Codex memory edit in Kilo")


@needs_kilo
def case_kilo_skill_both_ways(world):
    ri.put(world.path(".kilo/skills/kilo-notes/SKILL.md"),
           ri.skill_text("kilo-notes", "Keeps Kilo's notes (marker 6301).", "Note it."))
    ri.eventually(lambda: "6301" in ri.read(world.path(".claude/skills/kilo-notes/SKILL.md")), 30,
                  "the Kilo skill in Claude Code")
    ri.eventually(lambda: "6301" in ri.read(world.path(".agents/skills/kilo-notes/SKILL.md")), 30,
                  "the Kilo skill in Codex")
    ri.put(world.path(".claude/skills/claude-lint/SKILL.md"),
           ri.skill_text("claude-lint", "Lints for Claude (marker 6302).", "Lint."))
    ri.eventually(lambda: "6302" in ri.read(world.path(".kilo/skills/claude-lint/SKILL.md")), 30,
                  "the Claude skill in Kilo")
    mark = world.model_mark()
    kilo(world, "run", "which skills do you have?")
    ri.check("6302" in sent_since(world, mark), "Kilo does not offer the synced skill")


@needs_kilo
def case_kilo_mcp_servers_both_ways(world):
    """Kilo's servers after this system's writes into kilo.jsonc still reach the others."""
    world.claude("mcp", "add", "-s", "user", "claude-for-kilo", "--", "node", "ck.js")
    ri.eventually(lambda: "claude-for-kilo" in ri.read(world.path(".config/kilo/kilo.jsonc")),
                  30, "the Claude server in kilo.jsonc")
    ri.check("claude-for-kilo" in kilo(world, "mcp", "list", cwd=world.home).stdout,
             "kilo mcp list does not show the server written into kilo.jsonc")
    for name in ("kilo-one", "kilo-two"):
        kilo(world, "mcp", "add", name, "--", "python3", name + ".py", cwd=world.home)
        ri.eventually(lambda n=name: n in world.claude("mcp", "list").stdout, 60,
                      f"claude mcp list to show {name} added with kilo mcp add")
        ri.eventually(lambda n=name: n in world.codex("mcp", "list").stdout, 30,
                      f"codex mcp list to show {name} added with kilo mcp add")
    world.codex("mcp", "add", "codex-for-kilo", "--", "python3", "cx.py")
    ri.eventually(lambda: "codex-for-kilo" in ri.read(world.path(".config/kilo/kilo.jsonc")), 30,
                  "the Codex server in kilo.jsonc")
    # Only the servers' own conflicts count here: earlier cases of the same home leave theirs.
    listed = world.tv("conflicts", "list").stdout
    tools = [line for line in listed.splitlines() if "  tool  " in line]
    ri.check(not tools, "the servers' round made a conflict: " + "\n".join(tools)[-500:])


def _session_round_trip(world, marker, other):
    """A session made with `kilo run` while the daemon runs goes to other ("claude" or "codex"),
    is resumed there and comes back into Kilo, listed from the home folder."""
    kilo(world, "run", f"kilo alpha {marker}")
    if other == "claude":
        path = ri.file_with(world.claude_sessions, f"kilo alpha {marker}", 60,
                            "the Kilo session as a Claude session")
        sid = os.path.splitext(os.path.basename(path))[0]
        mark = world.model_mark()
        world.claude("-p", "--resume", sid, f"claude beta {marker}")
        ri.check(f"kilo alpha {marker}" in sent_since(world, mark),
                 "claude -p --resume did not send the Kilo turn along")
    else:
        path = ri.file_with(world.codex_rollouts, f"kilo alpha {marker}", 60,
                            "the Kilo session as a Codex rollout")
        mark = world.model_mark()
        world.codex("exec", "--skip-git-repo-check", "resume", ri.session_meta(path)["id"],
                    f"codex beta {marker}")
        ri.check(f"kilo alpha {marker}" in sent_since(world, mark),
                 "codex exec resume did not send the Kilo turn along")
    sid = kilo_session_with(world, f"{other} beta {marker}", 60)
    mark = world.model_mark()
    # The session names the model of the turns it holds; the stand-in is chosen as a user would.
    kilo(world, "run", "--session", sid, "--model", "standin/stand-in", f"kilo gamma {marker}",
         cwd=world.home)
    sent = sent_since(world, mark)
    ri.check(f"{other} beta {marker}" in sent and f"kilo alpha {marker}" in sent,
             f"kilo run --session {sid} did not send the {other} turn along")


@needs_kilo
def case_kilo_session_before_the_start(world):
    """The session `kilo run` made before the daemon's start reaches both agents, and Kilo gets
    no second copy of it."""
    ri.file_with(world.claude_sessions, "kilo before the start 6100", 60,
                 "Kilo's session from before the start in Claude Code")
    ri.file_with(world.codex_rollouts, "kilo before the start 6100", 30,
                 "Kilo's session from before the start in Codex")
    holding = kilo_sessions_with(world, "kilo before the start 6100")
    ri.check(len(holding) == 1, f"Kilo holds its session {len(holding)} times: {holding}")


@needs_kilo
def case_kilo_session_round_trip_claude(world):
    _session_round_trip(world, "6401", "claude")


@needs_kilo
def case_kilo_session_round_trip_codex(world):
    """The daemon runs in a repository here: Kilo's import still files the session where the
    home folder lists it."""
    repo = os.path.join(world.work, "daemon-repo")
    os.makedirs(repo, exist_ok=True)
    world.run(["git", "init", "-q"], cwd=repo)
    world.stop_daemon()
    world.daemon_cwd = repo
    try:
        world.start_daemon()
        _session_round_trip(world, "6402", "codex")
    finally:
        world.daemon_cwd = world.home
        world.stop_daemon()
        world.start_daemon()


CASES = [
    ("kilo-session-before-the-start", case_kilo_session_before_the_start),
    ("kilo-memory-both-ways", case_kilo_memory_both_ways),
    ("kilo-skill-both-ways", case_kilo_skill_both_ways),
    ("kilo-mcp-servers-both-ways", case_kilo_mcp_servers_both_ways),
    ("kilo-session-round-trip-claude", case_kilo_session_round_trip_claude),
    ("kilo-session-round-trip-codex", case_kilo_session_round_trip_codex),
]
