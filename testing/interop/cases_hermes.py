"""Hermes' rows of the interop suite.

Hermes has no package to install here: its session database, state.db, is made with the sqlite3
command line from the schema the Hermes adapter's tests use (the columns, indexes and triggers of
the Hermes release the adapter follows), and Hermes' turns are rows written into it the same way.
"""

import os
import shutil
import subprocess
import time

import run_interop as ri

SCHEMA = os.path.join(ri.HERE, "..", "..", "internal", "adapter", "hermes", "db", "testdata",
                      "hermes_schema.sql")


def state_db(world):
    return world.path(".hermes/state.db")


def sql(world, text):
    done = subprocess.run(["sqlite3", "-batch", "-bail", "-cmd", ".timeout 10000", state_db(world)],
                          input=text,
                          capture_output=True, text=True, timeout=30, check=False)
    if done.returncode != 0:
        raise ri.Failure(f"sqlite3 {text[:60]!r}: {done.stderr.strip()}")
    return done.stdout


def prepare(world):
    if shutil.which("sqlite3") is None:
        raise ri.Skip("the sqlite3 command line is not installed (scripts/setup installs it)")
    world.stop_daemon()
    os.makedirs(world.path(".hermes"), exist_ok=True)
    ri.put(world.path(".hermes/.install_method"), "pip\n")  # what Hermes' installer leaves
    with open(SCHEMA, encoding="utf-8") as f:
        sql(world, f.read())
    world.tv("sync", "enable", "--all")
    world.start_daemon()


def case_hermes_session_continued_in_claude_extends_it(world):
    """A Hermes chat continued in Claude Code goes on in the same Hermes session."""
    now = time.time()  # Hermes stamps its rows as it writes them; the watcher reads on from there
    sql(world, "INSERT INTO sessions (id, source, started_at, message_count, title) VALUES "
               f"('h-one', 'cli', {now}, 2, 'Hermes chat');"
               "INSERT INTO messages (session_id, role, content, timestamp) VALUES "
               f"('h-one', 'user', 'rho from hermes', {now + 0.1}),"
               f"('h-one', 'assistant', 'ack: rho from hermes', {now + 0.2});")
    claude_file = ri.file_with(world.claude_sessions, "rho from hermes", 30,
                               "the Hermes session as a Claude session")
    sid = os.path.splitext(os.path.basename(claude_file))[0]
    world.claude("-p", "--resume", sid, "sigma from claude")
    ri.eventually(lambda: "sigma from claude" in sql(world, "SELECT content FROM messages;"), 30,
                  "the Claude turn in Hermes' state.db")
    # Every conversation of the other agents is a Hermes session too: none but h-one holds
    # this one.
    sessions = sql(world, "SELECT DISTINCT session_id FROM messages WHERE content IN "
                          "('rho from hermes', 'sigma from claude') ORDER BY session_id;").split()
    ri.check(sessions == ["h-one"],
             f"the Hermes chat continued in Claude is in Hermes sessions {sessions}, not in "
             "h-one alone")
    rows = sql(world, "SELECT role || ': ' || content FROM messages WHERE session_id = 'h-one' "
                      "ORDER BY timestamp;").splitlines()
    ri.check(rows == ["user: rho from hermes", "assistant: ack: rho from hermes",
                      "user: sigma from claude", "assistant: ack: sigma from claude"],
             f"session h-one holds {rows}")
    ri.check(sql(world, "SELECT message_count FROM sessions WHERE id = 'h-one';").strip() == "4",
             "h-one's message_count does not count the Claude turn")


def case_hermes_session_forked_in_claude_keeps_to_main(world):
    """A Hermes chat forked in Claude Code (--fork-session) leaves the Hermes session as it was;
    continued on the session itself, it extends the Hermes session."""
    now = time.time()
    sql(world, "INSERT INTO sessions (id, source, started_at, message_count, title) VALUES "
               f"('h-two', 'cli', {now}, 2, 'Hermes fork chat');"
               "INSERT INTO messages (session_id, role, content, timestamp) VALUES "
               f"('h-two', 'user', 'tau from hermes', {now + 0.1}),"
               f"('h-two', 'assistant', 'ack: tau from hermes', {now + 0.2});")
    claude_file = ri.file_with(world.claude_sessions, "tau from hermes", 30,
                               "the Hermes session as a Claude session")
    sid = os.path.splitext(os.path.basename(claude_file))[0]
    world.claude("-p", "--resume", sid, "--fork-session", "upsilon forked in claude")
    ri.file_with(world.claude_sessions, "ack: upsilon forked in claude", 30,
                 "Claude's fork of the Hermes session")
    time.sleep(4 * ri.QUIET + 1)  # the daemon's chance to carry the fork into Hermes
    world.claude("-p", "--resume", sid, "phi continued in claude")
    ri.eventually(lambda: "ack: phi continued in claude" in sql(
        world, "SELECT content FROM messages WHERE session_id = 'h-two';"), 30,
                  "the Claude turn on the session itself in h-two")
    rows = sql(world, "SELECT role || ': ' || content FROM messages WHERE session_id = 'h-two' "
                      "ORDER BY timestamp;").splitlines()
    ri.check(rows == ["user: tau from hermes", "assistant: ack: tau from hermes",
                      "user: phi continued in claude", "assistant: ack: phi continued in claude"],
             f"session h-two holds {rows}")
    forked = sql(world, "SELECT DISTINCT session_id FROM messages WHERE content = "
                        "'upsilon forked in claude';").split()
    ri.check("h-two" not in forked, f"the fork's turn is in h-two (sessions {forked})")


CASES = [
    ("hermes-session-continued-in-claude-extends-it",
     case_hermes_session_continued_in_claude_extends_it),
    ("hermes-session-forked-in-claude-keeps-to-main",
     case_hermes_session_forked_in_claude_keeps_to_main),
]
