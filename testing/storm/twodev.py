#!/usr/bin/python3
"""Edit storm on two devices of one account, against two running `daemon serve` and the relay
double (testing/fakeremote).

Set-up, as a user does it: two temporary homes A and B, each with the five agents' files (Claude
Code and Codex as storm.py leaves them, OpenClaw, Hermes and Kilo as their own set-ups leave them,
cmd/torvelin/testdata/agent_setups) and the remote plug-in double, signed by the test key and
installed by `remote install`; one relay folder shared by both doubles. Before they meet, each
device's files hold text of their own: a line of its own in both global memories, a skill of its
own (A: storm-a, B: storm-b) and an MCP server of its own. A starts its daemon, makes the account
(`remote initialize-existing-account` at a terminal, the phrase from python3-mnemonic) and
restarts; B starts its daemon, asks to join (`remote join request`), A approves the request
(`remote join list`, `remote join approve`), B installs the chain (`remote join finish`) and
restarts. Both daemons run the test-key program (the double is signed by that key) with sync on
for everything and one rule routing everything.

Then a user on each device edits, for --seconds, at --rate edits a second each:
  memory   ~/.claude/CLAUDE.md and ~/.codex/AGENTS.md (both devices)
  skill    the body of ~/.claude/skills/storm-X/SKILL.md and ~/.agents/skills/storm-X/SKILL.md,
           storm-a on A only, storm-b on B only
  mcp      the servers of ~/.claude.json ("mcpServers") and ~/.codex/config.toml ("mcp_servers")
           (both devices)
An edit adds one unique item (a line; for mcp a server) or, about one edit in ten, undoes the
newest item that file's user added there, as storm.py's user does (storm.edit_items). Every edit
is journalled in <device root>/edits.jsonl with the hash of the text written.
With --mode kill both daemons are SIGKILLed at random every 3-10 s (each on its own clock) and
started again at once. Then the devices are left quiet until both are in step and nothing is
pending (or --settle passes).

Checks and figures (one JSON object per run):
  written      items added on each device (the pre-join ones included)
  missing      items added and not undone that are absent from a file of their unit on either
               device (the unit's files: both agents' files of the kind, on A and on B; a skill is
               looked for by its name in every folder of the agent's skills, and the folders it
               was found in are listed, skill_folders) and in no listed conflict of either device
               (`conflicts show` of every record); missing_by_unit sorts them: lost (absent from
               the very file it was written in), not_fanned_out (from the other agent's file on
               that device, or from a further copy of the skill there), not_carried (from a file
               of the other device)
  reverted     undone items present again in a file of their unit (not in a listed conflict)
  duplicated   an item held more than once by one file
  conflicts    the records seen on each device (polled every second, so a record resolved or
               cleared meanwhile counts too), with the unit each concerns, when first seen
               (seconds after the storm began) and its heads (agent, hash)
  nobody_made  conflicts no user made. Two edits e (device X) and f (device Y != X) of one unit
               are concurrent when neither happened before the other; e happened before f when
               the text f's edit read held the item of e or of a later add of X's user on that
               unit. The pre-join texts of each device's files are concurrent with the other
               device's (they were written apart), so memory and mcp have a concurrent pair from
               the start; the skills are each edited on one device only and never have one. A
               conflict is one a user made when its unit had a concurrent pair of edits made
               before the conflict was first seen; any other is nobody's. A conflict's unit is
               named by its kind and, for a skill, the skill's name in its heads; records on the
               three other agents' own files are listed apart ("setup") and not judged.
  not_in_step  files whose text differs between the devices (mcp: by servers; a skill wherever
               each device holds it), the other agents' set-up files included
  pending      what `status --json --sync-evidence` shows of the relay link and the outbox on
               each device at the end
Every run keeps its edits in <root>/<device>/edits.jsonl (the hash of each text written, as
the debug log names texts) and its kill times in <root>/<device>/kills.txt; --recheck ROOT
runs the checks again on a kept run (conflicts then as their records stand, first seen at
their files' times), and trace.py lays one item's edits beside the daemons' log lines.

Run by hand (it takes minutes; not part of the test suite):
  testing/storm/twodev.py --seeds 1,2 --mode kill --seconds 300 --cpus 8-11
Exit status 0 when every run found nothing missing, reverted or duplicated, no conflict nobody
made, both devices in step and nothing pending.
"""

import argparse
import json
import os
import pty
import random
import re
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import tomllib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import storm  # noqa: E402

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SIGNER = os.path.join(SOURCE, "internal/plugin/remotemanifest/testdata/release_signer.py")
SETUPS = os.path.join(SOURCE, "cmd/torvelin/testdata/agent_setups")
KILO_STUB = os.path.join(SOURCE, "internal/adapter/kilo/testdata/kilo_stub.py")
ACCOUNT = "fake-account"
# The double's manifest capabilities: everything the durable road and `remote install` ask for.
DURABLE_EDITS = {"manifest": {"capabilities": [
    "durable_cursor_resume_v1", "durable_delta_sync_v1", "durable_multistream_v1",
    "inbound_ack_v2", "inbound_finalize_v1", "pair_stdin_v1", "redaction_safe_replay_batch_v1",
    "staged_checkpoint_transfer_v1", "trust_protocol_v1"]}}
# The other agents' set-up files (source below SETUPS, place below the home).
SETUP_FILES = [
    ("openclaw/openclaw.json", ".openclaw/openclaw.json"),
    ("openclaw/workspace/AGENTS.md", ".openclaw/workspace/AGENTS.md"),
    ("openclaw/workspace/SOUL.md", ".openclaw/workspace/SOUL.md"),
    ("openclaw/workspace/BOOTSTRAP.md", ".openclaw/workspace/BOOTSTRAP.md"),
    ("openclaw/workspace/IDENTITY.md", ".openclaw/workspace/IDENTITY.md"),
    ("openclaw/workspace/USER.md", ".openclaw/workspace/USER.md"),
    ("hermes/SOUL.md", ".hermes/SOUL.md"),
    ("kilo/kilo.jsonc", ".config/kilo/kilo.jsonc"),
]
# Set-up files that hold a line of the device's own before the join.
OWN_SETUP_LINES = {".hermes/SOUL.md": "Device %s: answer in the morning.",
                   ".openclaw/workspace/USER.md": "Device %s: the user likes tables."}


def skill_text(name):
    return "---\nname: %s\ndescription: the storm's skill %s\n---\n# %s\n\nRun the storm.\n" % (
        name, name, name)


class Unit:
    """What one user edits as one thing: the agents' files (agent -> path below the home) of one
    kind, and the devices that edit it."""

    def __init__(self, name, kind, files, editors):
        self.name = name
        self.kind = kind  # "text" (lines) or "claude-mcp"/"codex-mcp" by file
        self.files = files
        self.editors = editors


UNITS = [
    Unit("memory", "memory", {"claude-code": ".claude/CLAUDE.md", "codex": ".codex/AGENTS.md"},
         "ab"),
    Unit("skill storm-a", "skill", {"claude-code": ".claude/skills/storm-a/SKILL.md",
                                    "codex": ".agents/skills/storm-a/SKILL.md"}, "a"),
    Unit("skill storm-b", "skill", {"claude-code": ".claude/skills/storm-b/SKILL.md",
                                    "codex": ".agents/skills/storm-b/SKILL.md"}, "b"),
    Unit("mcp", "mcp", {"claude-code": ".claude.json", "codex": ".codex/config.toml"}, "ab"),
]


def items_of_text(unit, agent, text):
    """The items of a file's text: its lines, or for an MCP file its server names (None: the text
    does not parse, e.g. while the daemon writes it)."""
    if unit.kind != "mcp":
        return text.splitlines()
    try:
        if agent == "codex":
            return list(tomllib.loads(text).get("mcp_servers", {}))
        return list((json.loads(text) if text.strip() else {}).get("mcpServers", {}))
    except (ValueError, tomllib.TOMLDecodeError):
        return None


def read_items(unit, agent, path):
    text = storm.read(path)
    return text, items_of_text(unit, agent, text)


def own_memory_line(name):
    return "Device %s keeps this line." % name.upper()


def own_server(name):
    return "device-" + name


def toml_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, (int, float)):
        return repr(v)
    if isinstance(v, str):
        return json.dumps(v)
    if isinstance(v, list):
        return "[" + ", ".join(toml_value(x) for x in v) + "]"
    if isinstance(v, dict):
        return "{" + ", ".join("%s = %s" % (toml_key(k), toml_value(x)) for k, x in v.items()) + "}"
    raise ValueError("toml: %r" % (v,))


def toml_key(k):
    return k if re.fullmatch(r"[A-Za-z0-9_-]+", k) else json.dumps(k)


def toml_text(doc):
    """doc as TOML: top-level values first, then one table per mapping (nested ones dotted)."""
    out = []

    def table(prefix, d):
        scalars = [(k, v) for k, v in d.items() if not isinstance(v, dict)]
        tables = [(k, v) for k, v in d.items() if isinstance(v, dict)]
        if prefix and (scalars or not tables):
            out.append("[%s]" % prefix)
        for k, v in scalars:
            out.append("%s = %s" % (toml_key(k), toml_value(v)))
        if scalars:
            out.append("")
        for k, v in tables:
            table((prefix + "." if prefix else "") + toml_key(k), v)

    table("", doc)
    return "\n".join(out).rstrip("\n") + "\n"


def write_mcp(agent, path, text, names):
    """Writes the file with the servers named (a new one as the storm makes it), the rest kept."""
    if agent == "codex":
        doc = tomllib.loads(text)
        old = doc.get("mcp_servers", {})
        doc["mcp_servers"] = {n: old.get(n, {"command": "storm", "args": [n]}) for n in names}
        out = toml_text(doc)
    else:
        doc = json.loads(text) if text.strip() else {}
        old = doc.get("mcpServers", {})
        doc["mcpServers"] = {n: old.get(n, {"command": "storm", "args": [n]}) for n in names}
        out = json.dumps(doc, indent=2) + "\n"
    storm.write_in_place(path, out)
    return out


class Device(storm.Home):
    """One device's home: storm.Home with the remote plug-in double installed and paired."""

    def __init__(self, root, name, args, relay):
        self.name = name
        self.device_id = "dev-" + name
        self.relay = relay
        npm = os.path.join(root, "npm")
        env = {
            "TORVELIN_FAKEREMOTE_RELAY": relay,
            "TORVELIN_FAKEREMOTE_DEVICE_ID": self.device_id,
            "TORVELIN_FAKEREMOTE_DELIVERY": "durable",
            "TORVELIN_FAKEREMOTE_STATUS": "paired: yes\naccount_id: %s\nuser_id: user-1\n"
                                          "device_id: %s\napi_base_url: https://relay.example/\n"
                                          % (ACCOUNT, self.device_id),
            "NPM_CONFIG_PREFIX": npm,
        }
        prefix = ["taskset", "-c", args.cpus] if args.cpus else []
        own = own_memory_line(name)
        super().__init__(root, args.bin, args.quiet, args.debug,
                         start_text=storm.START_TEXT + "\n" + own + "\n", env=env,
                         args=["--no-initial-backup"], prefix=prefix)
        h = self.home
        for src, rel in SETUP_FILES:
            text = storm.read(os.path.join(SETUPS, src)).replace("@HOME@", h)
            if rel in OWN_SETUP_LINES:
                text += "\n" + OWN_SETUP_LINES[rel] % name.upper() + "\n"
            self.put(rel, text)
        self.put("npm/bin/kilo", storm.read(KILO_STUB), root=root)
        os.chmod(os.path.join(npm, "bin", "kilo"), 0o755)
        skill = "storm-" + name
        self.put(".claude/skills/%s/SKILL.md" % skill, skill_text(skill))
        server = own_server(name)
        self.put(".claude.json", json.dumps(
            {"mcpServers": {server: {"command": "storm", "args": [server]}}}) + "\n")
        self.put(".codex/config.toml", toml_text(
            {"model": "o4", "mcp_servers": {server: {"command": "storm", "args": [server]}}}))
        self.install_plugin()

    def put(self, rel, text, root=None):
        p = os.path.join(root or self.home, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        storm.write_in_place(p, text)

    def path(self, rel):
        return os.path.join(self.home, rel)

    def install_plugin(self):
        exe = os.path.join(self.home, "plugin", "torvelin-cloud-plugin")
        os.makedirs(os.path.dirname(exe), exist_ok=True)
        shutil.copy(self.double, exe)
        os.chmod(exe, 0o755)
        out = subprocess.run(["/usr/bin/python3", SIGNER, "--executable", exe, "--kind", "v2",
                              "--repository", "torvelin-test/cloud-plugin", "--module-path",
                              "example.test/torvelin-cloud-plugin", "--edits",
                              json.dumps(DURABLE_EDITS)],
                             check=True, capture_output=True, text=True, timeout=60).stdout
        release = json.loads(out)
        code, text = self.cli("remote", "install", exe, "--initial-sequence", "1",
                              "--initial-rollback-floor", "1", "--initial-inventory-sha256",
                              release["inventorySha256"])
        if code != 0:
            raise RuntimeError("%s: remote install: %s" % (self.name, text))

    def start_ready(self, timeout=60):
        """Starts the daemon; true once its start-up scan has ended and its plug-in is up."""
        plugin = self.log_count("remote plugin ready")
        self.start()
        if not self.wait_ready(timeout):
            return False
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.log_count("remote plugin ready") > plugin:
                return True
            if self.proc is None or self.proc.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def at_terminal(self, args, answers, last, timeout=120):
        """`torvelin ARGS` at a pseudo-terminal: each (prompt, text) of answers typed after its
        prompt; the output read until it holds last or the command ends. (exit, output)."""
        master, slave = pty.openpty()
        p = subprocess.Popen([self.binary] + args, env=self.env(), stdin=slave, stdout=slave,
                             stderr=subprocess.PIPE, close_fds=True)
        os.close(slave)
        out = b""
        deadline = time.time() + timeout

        def read_until(want):
            nonlocal out
            while want not in out and time.time() < deadline:
                r, _, _ = select.select([master], [], [], 0.2)
                if not r:
                    if p.poll() is not None:
                        return False
                    continue
                try:
                    data = os.read(master, 4096)
                except OSError:
                    return False
                if not data:
                    return False
                out += data
            return want in out

        for prompt, text in answers:
            if not read_until(prompt.encode()):
                break
            os.write(master, text.encode() + b"\r")
        read_until(last.encode())
        try:
            p.wait(timeout=max(1, deadline - time.time()))
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        os.close(master)
        return p.returncode, out.decode(errors="replace") + p.stderr.read().decode()

    def status(self):
        code, text = self.cli("status", "--json", "--sync-evidence")
        try:
            return json.loads(text[text.index("{"):]) if code == 0 else None
        except ValueError:
            return None


def find_dict(doc, key, members):
    """The first mapping under key anywhere in doc (depth first) that has all of members."""
    if isinstance(doc, dict):
        v = doc.get(key)
        if isinstance(v, dict) and all(m in v for m in members):
            return v
        doc = list(doc.values())
    if isinstance(doc, list):
        for v in doc:
            got = find_dict(v, key, members)
            if got is not None:
                return got
    return None


def pending_of(status):
    """What the sync evidence shows waiting to go out: the relay link's and the outbox's."""
    if status is None:
        return {"status": "no answer"}
    remote = find_dict(status, "remote", ("conn_state", "pending_outbound")) or {}
    outbox = find_dict(status, "outbox", ("available", "pending")) or {}
    out = {"conn_state": remote.get("conn_state"),
           "pending_outbound": remote.get("pending_outbound"),
           "outbox_pending": outbox.get("pending")}
    out.update({"outbox_" + k: v for k, v in outbox.items()
                if k not in ("pending", "available") and isinstance(v, (int, float, str))})
    return out


def nothing_pending(p):
    return p.get("conn_state") == "connected" and p.get("pending_outbound") == 0 and \
        p.get("outbox_pending") == 0


class Editor:
    """The user of one device: edits the units it edits, journals every edit and keeps, per edit,
    what the file it read held (for the happened-before relation)."""

    def __init__(self, dev, seed, rate, undo_share, journal=True):
        self.dev = dev
        self.rng = random.Random("%d-%s" % (seed, dev.name))
        self.seed = seed
        self.rate = rate
        self.undo_share = undo_share
        self.units = [u for u in UNITS if dev.name in u.editors]
        self.own = {(u.name, a): [] for u in UNITS for a in u.files}
        self.n = 0
        self.added = {}  # item -> (unit, agent)
        self.undone = {}  # item -> (unit, agent)
        self.edits = []  # (time, unit, op, item, items read)
        self.skipped = 0
        path = os.path.join(dev.root, "edits.jsonl")
        self.journal = open(path, "w") if journal else None
        if not journal:
            self.replay(path)

    def pre_join(self, t=None, journal=True):
        """The device's own items before the join, as added at the start."""
        d = self.dev
        t = time.time() if t is None else t
        for unit, item in (("memory", own_memory_line(d.name)), ("mcp", own_server(d.name))):
            self.added[item] = (unit, "claude-code")
            self.edits.append((t, unit, "add", item, frozenset()))
            if journal:
                storm.journal_line(self.journal, "", device=d.name, unit=unit,
                                   agent="claude-code", line=item, op="add", pre_join=True)

    def replay(self, path):
        """Rebuilds the edits from a journal (what each edit read: what it wrote, the item taken
        out again for an add, put back for an undo)."""
        entries = [json.loads(line) for line in open(path)]
        if not any(e.get("pre_join") for e in entries):
            self.pre_join(entries[0]["t"] if entries else 0, journal=False)
        units = {u.name: u for u in UNITS}
        for e in entries:
            item, unit, agent = e["line"], e["unit"], e["agent"]
            if e.get("pre_join"):
                self.added[item] = (unit, agent)
                self.edits.append((e["t"], unit, "add", item, frozenset()))
                continue
            items = set(items_of_text(units[unit], agent, e["text"]) or [])
            if e["op"] == "add":
                self.added[item] = (unit, agent)
                items.discard(item)
            else:
                self.undone[item] = (unit, agent)
                items.add(item)
            self.edits.append((e["t"], unit, e["op"], item, frozenset(items)))

    def edit(self):
        unit = self.rng.choice(self.units)
        agent = self.rng.choice(sorted(unit.files))
        path = self.dev.path(unit.files[agent])
        text, items = read_items(unit, agent, path)
        if items is None or (unit.kind == "skill" and not text.startswith("---")):
            self.skipped += 1
            return
        seen = frozenset(items)
        lo = 2
        if unit.kind == "skill":
            lo = items.index("---", 1) + 1 if "---" in items[1:] else len(items)
        if unit.kind == "mcp":
            new = "storm-s%d-%s%04d" % (self.seed, self.dev.name, self.n + 1)
            lo = 0
        else:
            new = "storm s%d %s%04d %s" % (self.seed, self.dev.name, self.n + 1, agent)
        item, op = storm.edit_items(self.rng, items, self.own[(unit.name, agent)],
                                    self.undo_share, new, lo)
        if op == "add":
            self.n += 1
            self.added[item] = (unit.name, agent)
        else:
            self.undone[item] = (unit.name, agent)
        if unit.kind == "mcp":
            out = write_mcp(agent, path, text, items)
        else:
            out = "\n".join(items) + "\n"
            storm.write_in_place(path, out)
        self.edits.append((time.time(), unit.name, op, item, seen))
        storm.journal_line(self.journal, out, device=self.dev.name, unit=unit.name, agent=agent,
                           line=item, op=op)

    def run_for(self, seconds):
        end = time.time() + seconds
        while time.time() < end:
            self.edit()
            time.sleep(self.rng.expovariate(self.rate))


def first_concurrent(x, y, unit):
    """The earliest time by which x's and y's users had made two concurrent edits of unit (see
    the module's doc), or None."""
    ex = [e for e in x.edits if e[1] == unit]
    ey = [e for e in y.edits if e[1] == unit]

    def before(e_list, i, f):
        # edit i of e_list happened before f: f read the item of an add at i or later
        return any(op == "add" and item in f[4] for _, _, op, item, _ in e_list[i:])

    best = None
    for i, e in enumerate(ex):
        for j, f in enumerate(ey):
            if not before(ex, i, f) and not before(ey, j, e):
                t = max(e[0], f[0])
                if best is None or t < best:
                    best = t
                break  # later edits of y are not earlier
    return best


class ConflictWatch(threading.Thread):
    """Polls both devices' conflict records; keeps when each was first seen and its unit."""

    def __init__(self, devs):
        super().__init__(daemon=True)
        self.devs = devs
        self.seen = {}  # (device, artifact id) -> {"t":..., "kind":..., "unit":...}
        self.stop = threading.Event()
        self.lock = threading.Lock()

    def poll(self, by_mtime=False):
        """by_mtime: a record's first sight is its file's time (for a run checked again)."""
        for d in self.devs:
            root = os.path.join(d.home, ".torvelin", "state", "conflicts")
            try:
                names = sorted(os.listdir(root))
            except OSError:
                continue
            for n in names:
                if not n.endswith(".json"):
                    continue
                try:
                    with open(os.path.join(root, n)) as f:
                        rec = json.load(f)
                except (OSError, ValueError):
                    continue
                key = (d.name, rec.get("artifactId", n))
                t = os.path.getmtime(os.path.join(root, n)) if by_mtime else time.time()
                with self.lock:
                    if key not in self.seen:
                        self.seen[key] = {"t": t, "kind": rec.get("kind"),
                                          "unit": unit_of(rec),
                                          "heads": [(h.get("sourceAgent"),
                                                     h.get("contentSha256", "")[:12])
                                                    for h in rec.get("heads", [])]}

    def run(self):
        while not self.stop.wait(1):
            self.poll()


def unit_of(rec):
    text = json.dumps(rec.get("heads", []))
    kind = rec.get("kind", "")
    if kind == "memory":
        return "memory" if "Global instructions" in text else "setup"
    if kind == "skill":
        for u in UNITS:
            if u.kind == "skill" and u.name.split()[1] in text:
                return u.name
        return "setup"
    if kind in ("tool", "mcp", "tool-settings", "mcp-server"):
        return "mcp"
    return "setup:" + kind


def killer(dev, stop, rng, stats):
    storm.killer(dev, stop, rng, False, stats)


SKILL_ROOTS = {"claude-code": ".claude/skills", "codex": ".agents/skills"}


def skill_places(dev, name):
    """agent -> the folders below the agent's skills folder whose SKILL.md names the skill."""
    out = {}
    for agent, rel in SKILL_ROOTS.items():
        root = dev.path(rel)
        try:
            folders = sorted(os.listdir(root))
        except OSError:
            folders = []
        out[agent] = [f for f in folders if re.search(
            r"^name: %s$" % re.escape(name), storm.read(os.path.join(root, f, "SKILL.md")),
            re.M)]
    return out


def unit_texts(dev, unit, every_copy=False):
    """agent -> (text, items) of the unit's file on dev. A skill is found by its name wherever the
    device put it: its own folder when that holds it, else the first folder that does; with
    every_copy, each further folder holding it too, as "agent@folder"."""
    out = {}
    places = skill_places(dev, unit.name.split()[1]) if unit.kind == "skill" else {}
    for agent, rel in unit.files.items():
        if unit.kind != "skill":
            out[agent] = read_items(unit, agent, dev.path(rel))
            continue
        own = os.path.basename(os.path.dirname(rel))
        found = places[agent]
        first = own if own in found or not found else found[0]
        out[agent] = read_items(unit, agent, dev.path(os.path.join(SKILL_ROOTS[agent], first,
                                                                   "SKILL.md")))
        if every_copy:
            for f in found:
                if f != first:
                    out["%s@%s" % (agent, f)] = read_items(
                        unit, agent, dev.path(os.path.join(SKILL_ROOTS[agent], f, "SKILL.md")))
    return out


def in_step(devs):
    """Units whose files differ between the devices (mcp: by servers), and set-up files."""
    differ = []
    for u in UNITS:
        a, b = (unit_texts(d, u) for d in devs)
        for agent in u.files:
            if u.kind == "mcp":
                same = a[agent][1] is not None and sorted(a[agent][1]) == sorted(b[agent][1] or [])
            else:
                same = a[agent][0] == b[agent][0]
            if not same:
                differ.append(u.files[agent])
    for _, rel in SETUP_FILES:
        if storm.read(devs[0].path(rel)).replace(devs[0].home, "@HOME@") != \
                storm.read(devs[1].path(rel)).replace(devs[1].home, "@HOME@"):
            differ.append(rel)
    return differ


def check(devs, editors, watch, storm_start):
    conflict_text = ""
    for d in devs:
        _, text = d.conflict_text()
        conflict_text += text + "\n"
    items = {}  # unit -> {device: {agent: items}}
    for u in UNITS:
        items[u.name] = {d.name: {a: (got[1] or []) for a, got in unit_texts(d, u, True).items()}
                         for d in devs}
    missing, reverted, dup = [], [], []
    written = {}
    for ed in editors:
        written[ed.dev.name] = len(ed.added)
        for item, (unit, agent) in ed.added.items():
            if item in ed.undone:
                continue
            for dn, files in items[unit].items():
                for a, got in files.items():
                    if item not in got and item not in conflict_text:
                        missing.append({"item": item, "written_on": ed.dev.name, "unit": unit,
                                        "agent": agent, "absent_from": "%s:%s" % (dn, a)})
        for item, (unit, agent) in ed.undone.items():
            for dn, files in items[unit].items():
                for a, got in files.items():
                    if item in got and item not in conflict_text:
                        reverted.append({"item": item, "undone_on": ed.dev.name,
                                         "back_in": "%s:%s" % (dn, a)})
    for u, by_dev in items.items():
        for dn, files in by_dev.items():
            for a, got in files.items():
                seen = set()
                for x in got:
                    if x.startswith("storm") and x in seen:
                        dup.append({"item": x, "in": "%s:%s" % (dn, a)})
                    seen.add(x)
    by_unit = {}
    # lost: absent from the very file it was written in; not_fanned_out: from the other agent's
    # file on that device; not_carried: from a file of the other device.
    for m in missing:
        row = by_unit.setdefault(m["unit"], {"items": set(), "lost": set(),
                                             "not_fanned_out": set(), "not_carried": set()})
        row["items"].add(m["item"])
        if not m["absent_from"].startswith(m["written_on"] + ":"):
            row["not_carried"].add(m["item"])
        elif m["absent_from"] == "%s:%s" % (m["written_on"], m["agent"]):
            row["lost"].add(m["item"])
        else:
            row["not_fanned_out"].add(m["item"])
    by_unit = {u: {k: len(v) for k, v in row.items()} for u, row in by_unit.items()}
    watch.poll()
    concurrent = {u.name: first_concurrent(editors[0], editors[1], u.name) for u in UNITS}
    conflicts, nobody = [], []
    for (dn, aid), c in sorted(watch.seen.items(), key=lambda kv: kv[1]["t"]):
        row = {"device": dn, "artifact": aid, "kind": c["kind"], "unit": c["unit"],
               "seen_at": round(c["t"] - storm_start, 1), "heads": c["heads"]}
        conflicts.append(row)
        t_conc = concurrent.get(c["unit"])
        if c["unit"].startswith("setup"):
            continue
        if t_conc is None or t_conc > c["t"]:
            nobody.append(row)
    return {
        "written": written,
        "undone": {ed.dev.name: len(ed.undone) for ed in editors},
        "edits": {ed.dev.name: len(ed.edits) for ed in editors},
        "skipped_reads": {ed.dev.name: ed.skipped for ed in editors},
        "missing": len({m["item"] for m in missing}),
        "missing_by_unit": by_unit,
        "reverted": len({r["item"] for r in reverted}),
        "duplicated": len(dup),
        "conflicts": len(conflicts),
        "nobody_made": len(nobody),
        "skill_folders": {d.name: {u.name: skill_places(d, u.name.split()[1]) for u in UNITS
                                   if u.kind == "skill"} for d in devs},
        "first_concurrent": {u: (None if t is None else round(t - storm_start, 1))
                             for u, t in concurrent.items()},
        "detail": {"missing": missing[:30], "reverted": reverted[:20], "duplicated": dup[:20],
                   "conflicts": conflicts[:30], "nobody_made": nobody[:30]},
    }


def setup(args, root, result):
    relay = os.path.join(root, "relay")
    os.makedirs(relay)
    devs = [Device(os.path.join(root, n), n, args, relay) for n in "ab"]
    a, b = devs
    if not a.start_ready():
        raise RuntimeError("A's daemon did not start")
    from mnemonic import Mnemonic
    phrase = Mnemonic("english").generate(strength=256)
    code, out = a.at_terminal(["remote", "initialize-existing-account"],
                              [("Confirmation: ", "INITIALIZE ACCOUNT " + ACCOUNT),
                               ("recovery phrase: ", phrase)], "Generation activation")
    if code != 0:
        raise RuntimeError("initialize-existing-account: %s" % out)
    a.stop()
    if not a.start_ready():
        raise RuntimeError("A's daemon did not start again")
    if not b.start_ready():
        raise RuntimeError("B's daemon did not start")
    deadline = time.time() + 60
    while True:
        code, out = b.cli("remote", "join", "request")
        m = re.search(r"Join request (\S+) sent", out)
        if code == 0 and m:
            break
        if time.time() > deadline:
            raise RuntimeError("join request: %s" % out)
        time.sleep(1)
    rid = m.group(1)
    code, listed = a.cli("remote", "join", "list")
    if rid not in listed:
        raise RuntimeError("join list: %s" % listed)
    code, out = a.cli("remote", "join", "approve", rid)
    if code != 0:
        raise RuntimeError("join approve: %s" % out)
    deadline = time.time() + 60
    while True:
        code, out = b.cli("remote", "join", "finish")
        if code == 0:
            break
        if time.time() > deadline:
            raise RuntimeError("join finish: %s" % out)
        time.sleep(1)
    b.stop()
    if not b.start_ready():
        raise RuntimeError("B's daemon did not start after the join")
    result["joined_after"] = round(time.time() - result["t0"], 1)
    # Both daemons seal signed envelopes once their start sees the account's roster.
    deadline = time.time() + 60
    while time.time() < deadline and not all(
            d.log_count("remote: signed envelope v2 cutover is active") for d in devs):
        time.sleep(0.2)
    result["cutover"] = [bool(d.log_count("remote: signed envelope v2 cutover is active"))
                         for d in devs]
    return devs


def run_one(args, seed):
    root = tempfile.mkdtemp(prefix="twodev-%s-%d-" % (args.mode, seed))
    result = {"seed": seed, "mode": args.mode, "root": root, "t0": time.time()}
    devs = []
    ok = False
    try:
        Device.double = os.path.abspath(args.double)
        try:
            devs = setup(args, root, result)
        except (RuntimeError, subprocess.SubprocessError) as e:
            result["error"] = str(e)
            return result
        editors = [Editor(d, seed, args.rate, args.undos) for d in devs]
        for ed in editors:
            ed.pre_join()
        watch = ConflictWatch(devs)
        watch.poll()
        watch.start()
        storm_start = time.time()
        result["conflicts_before_storm"] = len(watch.seen)
        stats = [{"kills": 0}, {"kills": 0}]
        stop = threading.Event()
        killers = []
        if args.mode == "kill":
            killers = [threading.Thread(target=killer, args=(d, stop, random.Random(
                seed * 7919 + i), stats[i])) for i, d in enumerate(devs)]
        users = [threading.Thread(target=ed.run_for, args=(args.seconds,)) for ed in editors]
        for t in killers + users:
            t.start()
        for t in users:
            t.join()
        stop.set()
        for t in killers:
            t.join()
        for d in devs:
            if d.proc is None or d.proc.poll() is not None:
                d.start()
        result["kills"] = [s["kills"] for s in stats]
        for d, s in zip(devs, stats):
            with open(os.path.join(d.root, "kills.txt"), "w") as f:
                f.write("".join("%.3f\n" % t for t in s.get("at", [])))
        # Quiet: until both devices are in step and nothing is pending, or the time-out.
        t_quiet = time.time()
        pend = {}
        while time.time() - t_quiet < args.settle:
            differ = in_step(devs)
            pend = {d.name: pending_of(d.status()) for d in devs}
            if not differ and all(nothing_pending(p) for p in pend.values()):
                result["settled_after"] = round(time.time() - t_quiet, 1)
                break
            time.sleep(1)
        else:
            result["settled_after"] = None
        watch.stop.set()
        result["not_in_step"] = in_step(devs)
        result["pending"] = {d.name: pending_of(d.status()) for d in devs}
        result.update(check(devs, editors, watch, storm_start))
        result["starts"] = [d.starts for d in devs]
        ok = not (result["missing"] or result["reverted"] or result["duplicated"] or
                  result["nobody_made"] or result["not_in_step"] or
                  not all(nothing_pending(p) for p in result["pending"].values()))
        result["ok"] = ok
    finally:
        for d in devs:
            d.stop()
        del result["t0"]
        if not args.keep and ok:
            shutil.rmtree(root, ignore_errors=True)
    return result


class KeptDevice(Device):
    """A device of a kept run, for checking it again (its daemon is not started)."""

    def __init__(self, root, name, binary):  # pylint: disable=super-init-not-called
        self.root = os.path.join(root, name)
        self.name = name
        self.device_id = "dev-" + name
        self.binary = os.path.abspath(binary)
        self.home = os.path.join(self.root, "home")
        self.extra_env = {}
        self.proc = None


def recheck(args, root):
    """The checks of a kept run again, from its journals and files (conflicts first seen at their
    record's time; nothing pending is not asked, as no daemon runs)."""
    devs = [KeptDevice(root, n, args.bin) for n in "ab"]
    editors = [Editor(d, 0, 0, 0, journal=False) for d in devs]
    watch = ConflictWatch(devs)
    watch.poll(by_mtime=True)
    start = min(e[0] for ed in editors for e in ed.edits)
    result = {"root": root, "not_in_step": in_step(devs)}
    result.update(check(devs, editors, watch, start))
    return result


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--bin", default="build/default/cmd/torvelin/torvelin_testkey",
                   help="the test-key program (the double is signed by the test key)")
    p.add_argument("--double", default="build/default/testing/fakeremote/fakeremote")
    p.add_argument("--seeds", default="1,2")
    p.add_argument("--mode", choices=["plain", "kill"], default="plain")
    p.add_argument("--seconds", type=float, default=300)
    p.add_argument("--rate", type=float, default=1.0, help="edits a second on each device")
    p.add_argument("--undos", type=float, default=0.1, help="share of edits that are undos")
    p.add_argument("--quiet", default="", help="the daemons' quiet period (their default if empty)")
    p.add_argument("--settle", type=float, default=240,
                   help="seconds to wait for both devices in step with nothing pending")
    p.add_argument("--cpus", default="", help="taskset CPU list for the daemons")
    p.add_argument("--debug", action="store_true", help="the daemons log at debug level")
    p.add_argument("--keep", action="store_true", help="keep every run's homes and logs")
    p.add_argument("--recheck", default="", help="check a kept run's folder again, and exit")
    args = p.parse_args()
    if args.recheck:
        print(json.dumps(recheck(args, args.recheck)))
        return 0
    ok = True
    for seed in [int(s) for s in args.seeds.split(",") if s]:
        r = run_one(args, seed)
        print(json.dumps(r), flush=True)
        ok = ok and bool(r.get("ok"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
