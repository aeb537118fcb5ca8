#!/usr/bin/env python3
"""What `torvelin daemon serve` costs on a heavy user's home, beside jq, sha256sum and cat.

Makes a home with Claude Code transcripts (user, assistant, tool use and tool result rows,
10-5,000 rows a file), Codex rollouts, 50-100 skills, a 320 KB ~/.claude/CLAUDE.md (the same
text in ~/.codex/AGENTS.md) and ~/.codex/config.toml, then measures the daemon on it, started as the README starts it (native
safety backups on, default intervals; --no-initial-backup only when asked):

  first start:   time to ready, time to quiet (the first moment after which the daemon stays under
                 --quiet-cpu percent of a core in every --quiet-window seconds for --settle seconds
                 more, so that the writes of large conversations 60 s after their import count),
                 CPU seconds, bytes read
                 (rchar of /proc/PID/io: every read(2), page cache or not), peak RSS (VmHWM), RSS
                 and CPU share while idle after it (over --idle-seconds, by default one cycle of
                 the periodic passes; the busiest 10 s of it and RSS after its first 10 s beside);
                 the safety snapshots taken and the size of the backups beside the input;
  second start:  the same on the same home and store (the scan cache is trusted: little to read),
                 and what it read before "daemon ready" (the safety gate trusts sealed snapshots);
  appended rows: one ~2 KB row a --append-interval to a transcript of each --append-mib size and
                 to a rollout of today of each --append-codex-mib size, made before the daemon
                 starts; CPU and bytes read per row, after the daemon is quiet again (the delayed
                 write of a large conversation into the other agent included); the first
                 --append-warmup rows after the start are reported apart;
  memory edits:  --memory-history edits of ~/.claude/CLAUDE.md carried into ~/.codex/AGENTS.md
                 (the memory's history), then --memory-edits measured ones: the time from the
                 write until the line is in AGENTS.md beside the quiet period, the bytes read and
                 CPU an edit beside the file's size, `cat` of it and a write+fsync of its size;
  skill storm:   --skills new skills copied into ~/.claude/skills at once (`cp -r` and `sync`,
                 its time the anchor); the time from the copy until the last of them is in
                 ~/.agents/skills (goal: within the quiet period + 0.5 s).
Anchors from the same run: `jq -c .`, `sha256sum`, `cat` and `tar` over the same input files, and
the median write+fsync of a 4 KiB file.

Sizes: --scale is a fraction of the whole (2,000 transcripts and 1,000 rollouts, about 3 GB).
Run by hand (never part of the test run):
  bench/home_scale_bench.py build/default/cmd/torvelin/torvelin --scale 1/16 [--append-mib 50,200]
      [--keep DIR] [--homes DIR] [--seed 1] [--skip-second] [--skip-append] [--skills 500]
      [--memory-edits 10] [--memory-history 30] [--append-codex-mib 50]
With --homes the generated home is kept once per scale, seed and append sizes under DIR and
copied for each run (the daemon's store and writes go into the copy). With --after-first DIR as
well, the home as the first start left it is kept there and later runs measure only the second
start and what follows it, from a copy.
"""
import argparse
import calendar
import fractions
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

from proc_stats import cpu_ticks

HZ = os.sysconf("SC_CLK_TCK")
WHOLE_TRANSCRIPTS = 2000
WHOLE_ROLLOUTS = 1000

WORDS = ("the parser reads each row once and keeps only what the next row needs while the "
         "writer appends without rewriting what was already there so a restart finds it "
         "intact and moves on").split()


def text(rng, n):
    """About n bytes of prose."""
    out, size = [], 0
    while size < n:
        w = WORDS[rng.randrange(len(WORDS))]
        out.append(w)
        size += len(w) + 1
    return " ".join(out)


def rows_in_file(rng):
    """10-5,000 rows, log-uniform: most sessions are short, a few are very long."""
    return int(round(10 * (500 ** rng.random())))


def iso(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % int((t % 1) * 1000)


def claude_rows(rng, sid, cwd, nrows, t0):
    parent, t, i, tool = None, t0, 0, 0
    while i < nrows:
        kind = i % 4
        uid = str(uuid.UUID(int=rng.getrandbits(128), version=4))
        t += rng.random() * 20
        base = {"parentUuid": parent, "isSidechain": False, "userType": "external", "cwd": cwd,
                "sessionId": sid, "version": "2.0.14", "gitBranch": "main", "uuid": uid,
                "timestamp": iso(t)}
        if kind == 0:
            row = dict(base, type="user",
                       message={"role": "user", "content": text(rng, rng.randrange(40, 600))})
        elif kind == 1:
            tool += 1
            row = dict(base, type="assistant", requestId="req_%x" % rng.getrandbits(48),
                       message={"id": "msg_%x" % rng.getrandbits(64), "type": "message",
                                "role": "assistant", "model": "claude-sonnet-4-5",
                                "content": [{"type": "text", "text": text(rng, rng.randrange(80, 900))},
                                            {"type": "tool_use", "id": "toolu_%d" % tool,
                                             "name": "Read",
                                             "input": {"file_path": cwd + "/src/f%d.cc" % i}}],
                                "stop_reason": "tool_use",
                                "usage": {"input_tokens": rng.randrange(1000, 90000),
                                          "output_tokens": rng.randrange(10, 900)}})
        elif kind == 2:
            size = rng.randrange(200, 3000) if rng.random() < 0.95 else rng.randrange(8000, 60000)
            row = dict(base, type="user",
                       message={"role": "user", "content": [
                           {"tool_use_id": "toolu_%d" % tool, "type": "tool_result",
                            "content": text(rng, size), "is_error": False}]},
                       toolUseResult={"type": "text", "file": {"filePath": cwd + "/src/f.cc",
                                                               "numLines": size // 40}})
        else:
            row = dict(base, type="assistant",
                       message={"id": "msg_%x" % rng.getrandbits(64), "type": "message",
                                "role": "assistant", "model": "claude-sonnet-4-5",
                                "content": [{"type": "text", "text": text(rng, rng.randrange(100, 1500))}],
                                "stop_reason": "end_turn",
                                "usage": {"input_tokens": 5, "output_tokens": 300}})
        yield json.dumps(row, separators=(",", ":")) + "\n"
        parent, i = uid, i + 1


def codex_rows(rng, tid, cwd, nrows, t0):
    t = t0
    meta = {"timestamp": iso(t), "type": "session_meta",
            "payload": {"id": tid, "timestamp": iso(t), "cwd": cwd, "originator": "codex_cli_rs",
                        "cli_version": "0.46.0", "instructions": None, "source": "cli",
                        "model_provider": "openai", "git": {"commit_hash": "%040x" % rng.getrandbits(160),
                                                             "branch": "main"}}}
    yield json.dumps(meta, separators=(",", ":")) + "\n"
    call = 0
    for i in range(1, nrows):
        t += rng.random() * 10
        kind = i % 6
        if kind == 0:
            body = text(rng, rng.randrange(40, 600))
            row = {"type": "event_msg", "payload": {"type": "user_message", "message": body, "images": []}}
        elif kind == 1:
            row = {"type": "response_item", "payload": {"type": "message", "role": "user", "content": [
                {"type": "input_text", "text": text(rng, rng.randrange(40, 600))}]}}
        elif kind == 2:
            row = {"type": "turn_context", "payload": {"cwd": cwd, "approval_policy": "on-request",
                                                       "model": "gpt-5-codex"}}
        elif kind == 3:
            call += 1
            row = {"type": "response_item", "payload": {"type": "function_call", "name": "shell",
                   "arguments": json.dumps({"command": ["bash", "-lc", "rg foo"], "workdir": cwd}),
                   "call_id": "call_%d" % call}}
        elif kind == 4:
            size = rng.randrange(200, 3000) if rng.random() < 0.95 else rng.randrange(8000, 60000)
            row = {"type": "response_item", "payload": {"type": "function_call_output",
                   "call_id": "call_%d" % call,
                   "output": json.dumps({"output": text(rng, size), "metadata": {"exit_code": 0}})}}
        else:
            row = {"type": "response_item", "payload": {"type": "message", "role": "assistant",
                   "content": [{"type": "output_text", "text": text(rng, rng.randrange(100, 1500))}]}}
        row = dict({"timestamp": iso(t)}, **row)
        yield json.dumps(row, separators=(",", ":")) + "\n"


def write_rows(path, rows):
    """Writes the rows; the file's modification time is its last row's time, as an agent's own
    transcript would have it (a session of months ago was last written months ago)."""
    size, last = 0, None
    with open(path, "w") as f:
        for r in rows:
            f.write(r)
            size += len(r)
            last = r
    stamp = json.loads(last).get("timestamp") if last else None
    if stamp:
        whole, _, frac = stamp.rstrip("Z").partition(".")
        t = calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S")) + float("0." + (frac or "0"))
        os.utime(path, (t, t))
    return size


def last_uuid(path):
    """The uuid of the transcript's last row: rows appended later hang below it, as Claude Code
    appends them (a row without a parent would start a second chain the session cannot show)."""
    with open(path, "rb") as f:
        f.seek(0, os.SEEK_END)
        f.seek(max(0, f.tell() - (1 << 20)))
        lines = f.read().splitlines()
    return json.loads(lines[-1]).get("uuid") if lines else None


def make_home(root, scale, seed, append_mib, codex_mib=()):
    rng = random.Random(seed)
    home = os.path.join(root, "home")
    for d in (".claude/projects", ".claude/skills", ".codex/sessions", ".codex/memories", "work",
              ".torvelin/state"):
        os.makedirs(os.path.join(home, d), mode=0o700, exist_ok=True)
    with open(os.path.join(home, ".claude/CLAUDE.md"), "w") as f:
        f.write("# Global instructions\n\n")
        while f.tell() < 320 * 1024:
            f.write("- " + text(rng, 100) + "\n")
    # Both memories in step, as a user of both agents has them (an edit of one is carried into
    # the other).
    shutil.copyfile(os.path.join(home, ".claude/CLAUDE.md"), os.path.join(home, ".codex/AGENTS.md"))
    with open(os.path.join(home, ".codex/config.toml"), "w") as f:
        f.write('model = "gpt-5-codex"\n')
    with open(os.path.join(home, ".torvelin/state/config.json"), "w") as f:
        json.dump({"sync": {"all": True}}, f)
    with open(os.path.join(home, ".torvelin/rules.toml"), "w") as f:
        f.write('[[sync.rules]]\nname = "all"\n')
    for i in range(rng.randrange(50, 101)):
        d = os.path.join(home, ".claude/skills/skill-%03d" % i)
        os.makedirs(d)
        with open(os.path.join(d, "SKILL.md"), "w") as f:
            f.write("---\nname: skill-%03d\ndescription: %s\n---\n\n%s\n" %
                    (i, text(rng, 80), text(rng, rng.randrange(500, 6000))))
    inputs = []
    t0 = time.time() - 90 * 86400
    n_tr = max(1, round(WHOLE_TRANSCRIPTS * scale))
    n_ro = max(1, round(WHOLE_ROLLOUTS * scale))
    for i in range(n_tr):
        proj = "p%02d" % (i % 24)
        cwd = os.path.join(home, "work", proj)
        os.makedirs(cwd, exist_ok=True)
        folder = os.path.join(home, ".claude/projects", cwd.replace("/", "-"))
        os.makedirs(folder, exist_ok=True)
        sid = str(uuid.UUID(int=rng.getrandbits(128), version=4))
        path = os.path.join(folder, sid + ".jsonl")
        write_rows(path, claude_rows(rng, sid, cwd, rows_in_file(rng), t0 + i * 3000))
        inputs.append(path)
    for i in range(n_ro):
        t = t0 + i * 6000
        tid = str(uuid.UUID(int=rng.getrandbits(128), version=4))
        day = time.strftime("%Y/%m/%d", time.gmtime(t))
        folder = os.path.join(home, ".codex/sessions", day)
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "rollout-%s-%s.jsonl" %
                            (time.strftime("%Y-%m-%dT%H-%M-%S", time.gmtime(t)), tid))
        cwd = os.path.join(home, "work", "p%02d" % (i % 24))
        write_rows(path, codex_rows(rng, tid, cwd, rows_in_file(rng), t))
        inputs.append(path)
    big = []
    for mib in append_mib:
        cwd = os.path.join(home, "work", "big")
        os.makedirs(cwd, exist_ok=True)
        folder = os.path.join(home, ".claude/projects", cwd.replace("/", "-"))
        os.makedirs(folder, exist_ok=True)
        sid = str(uuid.UUID(int=rng.getrandbits(128), version=4))
        path = os.path.join(folder, sid + ".jsonl")
        size, n, rows = 0, 0, []
        gen = claude_rows(rng, sid, cwd, 1 << 30, t0)
        with open(path, "w") as f:
            while size < mib * 1048576 or n % 4 != 0:
                r = next(gen)
                f.write(r)
                size += len(r)
                n += 1
        t_last = t0 + n * 10.0
        os.utime(path, (t_last, t_last))
        big.append((path, sid, cwd, gen))
        inputs.append(path)
    for mib in codex_mib:
        # A rollout of today, as Codex writes one during a session: its day folder is scanned.
        t = time.time() - 3600
        tid = str(uuid.UUID(int=rng.getrandbits(128), version=4))
        folder = os.path.join(home, ".codex/sessions", time.strftime("%Y/%m/%d", time.gmtime(t)))
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "rollout-%s-%s.jsonl" %
                            (time.strftime("%Y-%m-%dT%H-%M-%S", time.gmtime(t)), tid))
        cwd = os.path.join(home, "work", "big")
        os.makedirs(cwd, exist_ok=True)
        gen = codex_rows(rng, tid, cwd, 1 << 30, t)
        size = 0
        with open(path, "w") as f:
            while size < mib * 1048576:
                r = next(gen)
                f.write(r)
                size += len(r)
        big.append((path, tid, cwd, gen))
        inputs.append(path)
    return home, inputs, big


def appended_rows(path, sid, cwd, rng, t0):
    """Rows to append to the conversation at path, of its agent's shape."""
    if "/.codex/" in path:
        rows = codex_rows(rng, sid, cwd, 1 << 30, t0)
        next(rows)  # the session's first line is written once, at its start
        return rows
    return claude_rows(rng, sid, cwd, 1 << 30, t0)


class Proc:
    """A sampler of one process's /proc figures."""

    def __init__(self, pid):
        self.pid = pid

    def io(self):
        out = {}
        with open("/proc/%d/io" % self.pid) as f:
            for line in f:
                k, v = line.split(":")
                out[k] = int(v)
        return out

    def status(self, key):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def cpu(self):
        return cpu_ticks(self.pid) / HZ


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def read_from(path, offset):
    try:
        with open(path, "rb") as f:
            f.seek(offset)
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def start(binary, home, quiet, extra=()):
    """The daemon as the README starts it (safety backups on, default intervals; extra flags
    only when asked), its start time, seconds to "daemon ready" and bytes it read by then."""
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
    log = os.path.join(home, ".torvelin/logs/torvelind.log")
    # A second start appends to the same log: only lines after its current end count.
    skip = os.path.getsize(log) if os.path.exists(log) else 0
    t0 = time.monotonic()
    proc = subprocess.Popen(
        [binary, "daemon", "serve", "--dir", os.path.join(home, "work"), "--quiet", quiet] +
        list(extra),
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    end = t0 + 60
    while time.monotonic() < end:
        if '"msg":"daemon ready"' in read_from(log, skip):
            ready = time.monotonic() - t0
            return proc, t0, ready, Proc(proc.pid).io()["rchar"]
        if proc.poll() is not None:
            sys.exit("daemon exited with %d before it was ready" % proc.returncode)
        time.sleep(0.02)
    proc.kill()
    sys.exit("daemon did not get ready")


def wait_quiet(p, since, cpu_pct, window, limit, ready=None, settle=0.0, history=None):
    """Seconds from since until the daemon went quiet: the start of the first run of windows of
    window seconds, each under cpu_pct percent of a core, that lasts window + settle seconds (a
    settle longer than the engine's 60 s delay of large conversation writes counts those writes
    in). Samples every 0.2 s. With ready given, no window counts before ready() is true (a daemon
    waiting on a lock mid-import is not quiet). With history given, every sample is appended to
    it."""
    samples = []  # (time, cpu seconds)
    end = time.monotonic() + limit
    while ready is not None and not ready() and time.monotonic() < end:
        time.sleep(0.2)
    quiet_since = None
    while time.monotonic() < end:
        samples.append((time.monotonic(), p.cpu()))
        if history is not None:
            history.append(samples[-1])
        t_last, c_last = samples[-1]
        # The latest sample at least window before the last one.
        start = None
        for t, c in reversed(samples):
            if t_last - t >= window:
                start = (t, c)
                break
        if start:
            if (c_last - start[1]) / (t_last - start[0]) * 100 < cpu_pct:
                if quiet_since is None:
                    quiet_since = start[0]
                if t_last - quiet_since >= window + settle:
                    return quiet_since - since
            else:
                quiet_since = None
        samples = samples[-(int(window / 0.2) + 20):]
        time.sleep(0.2)
    return None


def run_once(label, binary, home, a):
    log = os.path.join(home, ".torvelin/logs/torvelind.log")
    skip = os.path.getsize(log) if os.path.exists(log) else 0
    proc, t0, ready, rchar_ready = start(binary, home, a.quiet, a.daemon_flags)
    p = Proc(proc.pid)
    safety = safety_done(log, skip, t0)
    scanned = lambda: "initial reconciliation scan" in read_from(log, skip).replace(
        "initial reconciliation scan starting", "")
    history = []
    progress = ProgressSampler(binary, home)
    progress.start()
    quiet = wait_quiet(p, t0, a.quiet_cpu, a.quiet_window, a.limit, scanned, a.settle, history)
    progress.stop()
    scan = scan_seconds(log, skip, t0)
    held = held_writes(log, skip, t0)
    quiet_held = quiet_but_for(history, held, t0, a.quiet_cpu, a.quiet_window)
    busy = busy_spans(history, t0, a.quiet_cpu)
    cpu = p.cpu()
    io = p.io()
    peak = p.status("VmHWM") / 1024
    # Idle: the share over the whole window (by default one full cycle of the daemon's periodic
    # passes, which run every 30 s, minute and 2 minutes: a shorter window measures where in that
    # cycle it fell, not the rate), the busiest 10 s of it, and RSS after its first 10 s and at
    # its end.
    idle_c0, idle_t0 = p.cpu(), time.monotonic()
    samples = [(idle_c0, idle_t0)]
    idle_rss_10s = None
    while samples[-1][1] - idle_t0 < a.idle_seconds:
        time.sleep(min(10.0, max(0.0, a.idle_seconds - (samples[-1][1] - idle_t0))))
        samples.append((p.cpu(), time.monotonic()))
        if idle_rss_10s is None:
            idle_rss_10s = p.status("VmRSS") / 1024
    idle_share = (samples[-1][0] - idle_c0) / (samples[-1][1] - idle_t0) * 100
    idle_busiest = max((c1 - c0) / (t1 - t0) * 100
                       for (c0, t0), (c1, t1) in zip(samples, samples[1:]))
    idle_rss = p.status("VmRSS") / 1024
    safety_s, safety_snapshots = safety()
    res = {"label": label, "ready_s": ready, "rchar_at_ready": rchar_ready,
           "safety_done_s": safety_s, "safety_snapshots": safety_snapshots,
           "backups_bytes": tree_bytes(os.path.join(home, ".torvelin/backups")), "quiet_s": quiet, "scan_s": scan, "cpu_s": cpu,
           "rchar": io["rchar"], "read_bytes": io["read_bytes"], "peak_rss_mb": peak,
           "idle_rss_mb": idle_rss, "idle_cpu_pct": idle_share,
           "idle_rss_mb_after_10s": idle_rss_10s, "idle_cpu_busiest_10s_pct": idle_busiest,
           "quiet_but_held_s": quiet_held, "held_writes": held_summary(held), "busy_spans": busy,
           "progress_during": progress.during, "progress_after": progress.status(),
           "progress_logged": first_import_logged(log, skip)}
    return proc, p, res


def safety_done(log, skip, t0):
    """A reader of the start's log: seconds from t0 to "native startup safety verification
    complete" (None before it) and the safety snapshots begun since the start."""
    def read_now():
        done, begun = None, 0
        for line in read_from(log, skip).splitlines():
            if '"msg":"native safety backup starting"' in line:
                begun += 1
            elif '"msg":"native startup safety verification complete"' in line and done is None:
                try:
                    done = log_seconds(json.loads(line)["time"], t0)
                except (ValueError, KeyError):
                    pass
        return done, begun
    return read_now


def tree_bytes(path):
    """Bytes of the distinct files under path (a file linked twice counts once)."""
    seen, total = set(), 0
    for dirpath, _, names in os.walk(path):
        for n in names:
            try:
                st = os.lstat(os.path.join(dirpath, n))
            except OSError:
                continue
            if (st.st_dev, st.st_ino) not in seen:
                seen.add((st.st_dev, st.st_ino))
                total += st.st_size
    return total


class ProgressSampler(threading.Thread):
    """`status --json`'s first-import progress every 2 s until the first import has finished
    (each call costs the daemon some CPU: none is made after it): the last sample taken before
    (files and bytes done of total so far)."""

    def __init__(self, binary, home):
        super().__init__(daemon=True)
        self.binary, self.home = binary, home
        self.during = None
        self.done = threading.Event()

    def status(self):
        env = {"HOME": self.home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
        try:
            out = subprocess.run([self.binary, "status", "--json"], env=env, capture_output=True,
                                 timeout=10).stdout
            return (json.loads(out).get("daemonInfo") or {}).get("initialImport")
        except (subprocess.TimeoutExpired, ValueError, AttributeError):
            return None

    def run(self):
        while not self.done.wait(2.0):
            got = self.status()
            if got is None:
                continue
            if got.get("finished"):
                return
            self.during = got

    def stop(self):
        self.done.set()
        self.join()


def first_import_logged(log, skip):
    """The files and bytes of the log's "first import finished" line."""
    for line in read_from(log, skip).splitlines():
        if '"msg":"first import finished"' in line:
            try:
                rec = json.loads(line)
                return {"files": rec.get("files"), "bytes": rec.get("bytes")}
            except ValueError:
                return None
    return None


def busy_spans(history, t0, cpu_pct, step=1.0):
    """The stretches, in seconds since t0, in which the daemon used cpu_pct percent of a core or
    more, in steps of about step seconds, neighbours joined: [start, end, CPU seconds]."""
    out, i = [], 0
    while i < len(history):
        j = i
        while j + 1 < len(history) and history[j][0] - history[i][0] < step:
            j += 1
        if j == i:
            break
        (ta, ca), (tb, cb) = history[i], history[j]
        if (cb - ca) / (tb - ta) * 100 >= cpu_pct:
            if out and abs(out[-1][1] - (ta - t0)) < 1e-6:
                out[-1][1], out[-1][2] = tb - t0, out[-1][2] + cb - ca
            else:
                out.append([ta - t0, tb - t0, cb - ca])
        i = j
    return [[round(x, 2) for x in span] for span in out]


def log_seconds(stamp, t0):
    """The log's RFC 3339 wall-clock stamp as seconds since t0 (a monotonic time)."""
    whole, _, frac = stamp.rstrip("Z").partition(".")
    t = calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S")) + float("0." + (frac or "0"))
    return t - (time.time() - (time.monotonic() - t0))


def held_writes(log, skip, t0):
    """The writes of conversations over 8 MiB that the engine held behind its 60 s timer, as
    (start, end) in seconds since t0, from the log's "held large conversation written" lines."""
    out = []
    for line in read_from(log, skip).splitlines():
        if '"msg":"held large conversation written"' not in line:
            continue
        try:
            rec = json.loads(line)
            end = log_seconds(rec["time"], t0)
            took = rec.get("took", 0)
            # The log writes a duration as its nanoseconds.
            took = took / 1e9 if isinstance(took, (int, float)) else parse_seconds(took)
            out.append((end - took, end))
        except (ValueError, KeyError):
            continue
    return sorted(out)


def held_summary(held):
    if not held:
        return {"count": 0}
    # Most at once: the held writes of a first start run side by side, not one after another.
    edges = sorted([(s, 1) for s, _ in held] + [(e, -1) for _, e in held])
    most = cur = 0
    for _, d in edges:
        cur += d
        most = max(most, cur)
    return {"count": len(held), "first_start_s": held[0][0], "last_end_s": max(e for _, e in held),
            "longest_s": max(e - s for s, e in held), "most_at_once": most}


def quiet_but_for(history, held, t0, cpu_pct, window):
    """Seconds from t0 until the daemon was quiet but for its held large-conversation writes: the
    rule of wait_quiet over the whole sampled run, a window that overlaps a held write (with a
    sample's margin) counting as quiet. None when the run never went quiet so."""
    spans = [(t0 + s - 0.4, t0 + e + 0.4) for s, e in held]
    quiet_since, j = None, 0
    for i in range(len(history)):
        t_last, c_last = history[i]
        while j + 1 < i and t_last - history[j + 1][0] >= window:
            j += 1
        t_start, c_start = history[j]
        if t_last - t_start < window:
            continue
        loud = (c_last - c_start) / (t_last - t_start) * 100 >= cpu_pct
        if loud and any(a < t_last and t_start < b for a, b in spans):
            loud = False
        if loud:
            quiet_since = None
        elif quiet_since is None:
            quiet_since = t_start
    return None if quiet_since is None else quiet_since - t0


def scan_seconds(log, skip, t0):
    """Seconds from the start until the log said the start-up fan-out ended (the initial scan's
    imports and their fan-out; the writes of conversations over 8 MiB wait 60 s more behind the
    engine's fixed timer, which the quiet time includes)."""
    for line in read_from(log, skip).splitlines():
        if '"msg":"fan-out backfill complete' in line:
            try:
                return log_seconds(json.loads(line)["time"], t0)
            except (ValueError, KeyError):
                return None
    return None


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def recent_day_dirs(now):
    """The Codex day folders a start scans (the days before, of and after today, local and UTC):
    a first start imports the rollouts in these and no others."""
    out = set()
    for conv in (time.localtime, time.gmtime):
        for delta in (-1, 0, 1):
            out.add(time.strftime("%Y/%m/%d", conv(now + delta * 86400)))
    return out


def imported_at_first_start(path, days):
    if "/.codex/sessions/" not in path:
        return True
    return path.split("/.codex/sessions/", 1)[1].rsplit("/", 1)[0] in days


def anchors(inputs):
    """Wall and CPU seconds of cat, sha256sum and jq over the inputs, apart for the files a first
    start imports and the rest (the rollouts in older day folders), so that both sums can be
    told: {name: {"imported": (wall, cpu), "all": (wall, cpu)}}."""
    days = recent_day_dirs(time.time())
    groups = {"imported": [x for x in inputs if imported_at_first_start(x, days)],
              "rest": [x for x in inputs if not imported_at_first_start(x, days)]}
    out = {}
    # tar writes into a pipe: given /dev/null as its archive it would not read the files.
    tar = ["sh", "-c", 'tar -cf - "$@" 2>/dev/null | cat >/dev/null', "tar"]
    for name, argv in (("cat", ["cat"]), ("sha256sum", ["sha256sum"]), ("jq -c .", ["jq", "-c", "."]),
                       ("tar", tar)):
        times = {}
        for group, files in groups.items():
            t0 = time.monotonic()
            r0 = os.times()
            # One file after another in a few processes, as the daemon's import reads them.
            for chunk in range(0, len(files), 200):
                subprocess.run(argv + files[chunk:chunk + 200], stdout=subprocess.DEVNULL, check=True)
            r1 = os.times()
            times[group] = (time.monotonic() - t0, (r1.children_user - r0.children_user) +
                            (r1.children_system - r0.children_system))
        out[name] = {"imported": times["imported"],
                     "all": tuple(a + b for a, b in zip(times["imported"], times["rest"]))}
    t = write_fsync(os.path.dirname(inputs[0]))
    out["write+fsync"] = {"imported": (t, t), "all": (t, t)}
    return out


def write_fsync(folder, size=4096, times=21):
    """The median seconds to write a file of size bytes and fsync it, in folder."""
    path = os.path.join(folder, ".bench-fsync")
    spent = []
    for _ in range(times):
        t0 = time.monotonic()
        with open(path, "wb") as f:
            f.write(b"x" * size)
            f.flush()
            os.fsync(f.fileno())
        spent.append(time.monotonic() - t0)
    os.unlink(path)
    return sorted(spent)[len(spent) // 2]


def append_rows(p, big, a, idle_pct=0.0):
    out = []
    for path, sid, cwd, gen in big:
        # The first rows after a start read what the daemon keeps of the conversation once; the
        # rows measured come after them.
        first = {}
        for label, n in (("first", a.append_warmup), ("steady", a.appends)):
            if n > 0:
                first[label] = append_measured(p, path, gen, n, a, idle_pct)
        r = first["steady"]
        if "first" in first:
            r["first_cpu_ms_per_row"] = first["first"]["cpu_ms_per_row"]
            r["first_cpu_ms_per_row_beyond_idle"] = first["first"]["cpu_ms_per_row_beyond_idle"]
            r["first_read_per_row"] = first["first"]["read_per_row"]
        out.append(r)
    return out


# The uuid of each transcript's last row appended (rows of other sizes are passed over, so the
# next row taken is hung below the last one written, as Claude Code writes them).
LAST_ROW = {}


def append_measured(p, path, gen, count, a, idle_pct=0.0):
    if True:
        size = os.path.getsize(path)
        cpu0, io0, t0 = p.cpu(), p.io()["rchar"], time.monotonic()
        total_bytes = 0
        for _ in range(count):
            row = next(gen)
            while len(row) < 1500 or len(row) > 4000:
                row = next(gen)
            if "/.claude/" in path:
                r = json.loads(row)
                if path not in LAST_ROW:
                    LAST_ROW[path] = last_uuid(path)
                r["parentUuid"] = LAST_ROW[path]
                LAST_ROW[path] = r["uuid"]
                row = json.dumps(r, separators=(",", ":")) + "\n"
            with open(path, "a") as f:
                f.write(row)
            total_bytes += len(row)
            time.sleep(a.append_interval)
        wait_quiet(p, time.monotonic(), a.quiet_cpu, a.quiet_window, a.limit, None, a.settle)
        cpu1, io1, t1 = p.cpu(), p.io()["rchar"], time.monotonic()
        # The rows' time and the quiet stretch after them (over a minute, so that a large
        # conversation's deferred write counts) hold the daemon's idle CPU too: beside the raw
        # figure, the CPU beyond the idle rate measured after the start.
        beyond = (cpu1 - cpu0) - idle_pct / 100 * (t1 - t0)
        return {"file_mb": size / 1e6, "appends": count,
                "what": "rollout" if "/.codex/" in path else "transcript", "row_bytes": total_bytes / count,
                "cpu_ms_per_row": (cpu1 - cpu0) * 1000 / count,
                "cpu_ms_per_row_beyond_idle": beyond * 1000 / count,
                "read_per_row": (io1 - io0) / count}


def fmt_bytes(n):
    for unit in ("B", "KB", "MB", "GB", "TB"):
        if abs(n) < 1000:
            return "%.1f %s" % (n, unit)
        n /= 1000
    return "%.1f PB" % n


def report(res, input_bytes, anc):
    q, qh = res["quiet_s"], res.get("quiet_but_held_s")
    print("%s: ready %.2f s, scan and fan-out done %s, quiet %s (%s but for the held large "
          "conversation writes), CPU %.1f s, read %s (%.2fx the input; %s from disk), peak RSS "
          "%.0f MB, idle RSS %.0f MB (%s after 10 s idle), idle CPU %.2f %% (busiest 10 s %.2f %%)" %
          (res["label"], res["ready_s"],
           "%.1f s" % res["scan_s"] if res.get("scan_s") is not None else "(not logged)",
           "%.1f s" % q if q is not None else "not reached",
           "%.1f s" % qh if qh is not None else "not reached",
           res["cpu_s"], fmt_bytes(res["rchar"]), res["rchar"] / input_bytes,
           fmt_bytes(res["read_bytes"]), res["peak_rss_mb"], res["idle_rss_mb"],
           "%.0f MB" % res["idle_rss_mb_after_10s"] if res.get("idle_rss_mb_after_10s") else "-",
           res["idle_cpu_pct"], res.get("idle_cpu_busiest_10s_pct") or 0.0))
    spans = res.get("busy_spans") or []
    if spans:
        print("  busy (>= the quiet share of a core, 1 s steps): " + ", ".join(
            "%.0f-%.0f s (%.2f CPU s)" % tuple(x) for x in spans[-12:]) +
            (" (the last 12 of %d)" % len(spans) if len(spans) > 12 else ""))
    during, after = res.get("progress_during"), res.get("progress_after")
    if during or after:
        fig = lambda x: ("%s of %s files, %s of %s" % (x.get("filesDone"), x.get("filesTotal"),
                                                         fmt_bytes(x.get("bytesDone", 0)),
                                                         fmt_bytes(x.get("bytesTotal", 0)))
                         if x else "(none)")
        print("  status --json first import: during %s; after %s" % (fig(during), fig(after)))
    h = res.get("held_writes") or {"count": 0}
    if h["count"]:
        print("  held large conversation writes: %d, from %.1f s to %.1f s, the longest %.1f s, "
              "at most %d at once" % (h["count"], h["first_start_s"], h["last_end_s"],
                                      h["longest_s"], h["most_at_once"]))


def edit_memory(path, line, rng):
    with open(path) as f:
        lines = f.readlines()
    lines.insert(rng.randint(1, len(lines)), line + "\n")
    with open(path, "w") as f:
        f.write("".join(lines))


def line_in(path, line):
    return ("\n" + line + "\n") in read(path)


def wait_until(cond, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.002)
    return cond()


def memory_edits(p, home, count, history, quiet_s, seed=3, label="edit"):
    """history unmeasured edits, then count measured ones; per edit (landed after the write in
    seconds, bytes read, CPU seconds beyond the idle rate)."""
    rng = random.Random(seed)
    claude = os.path.join(home, ".claude/CLAUDE.md")
    codex = os.path.join(home, ".codex/AGENTS.md")
    t_idle, c_idle = time.monotonic(), p.cpu()
    time.sleep(2.0)
    idle_rate = (p.cpu() - c_idle) / (time.monotonic() - t_idle)
    out = []
    for i in range(history + count):
        line = "- %s-%d-%d %s" % (label, os.getpid(), i, text(rng, 60))
        rchar0, cpu0 = p.io()["rchar"], p.cpu()
        t0 = time.monotonic()
        edit_memory(claude, line, rng)
        if not wait_until(lambda: line_in(codex, line), 60):
            print("  memory edit %d never reached Codex" % i)
            return out
        landed = time.monotonic() - t0
        # What the edit cost: until the daemon has nothing more to do for it.
        time.sleep(quiet_s + 0.5)
        spent = time.monotonic() - t0
        if i >= history:
            out.append((landed, p.io()["rchar"] - rchar0,
                        max(0.0, p.cpu() - cpu0 - idle_rate * spent)))
    return out


def memory_summary(samples, size, quiet_s):
    """The medians of memory_edits' samples (at least one)."""
    landed = sorted(s[0] for s in samples)
    return {"edits": len(samples), "file_bytes": size,
            "landed_p50_s": statistics.median(landed), "landed_max_s": landed[-1],
            "beyond_quiet_p50_ms": (statistics.median(landed) - quiet_s) * 1000,
            "read_per_edit": statistics.median(s[1] for s in samples),
            "cpu_ms_per_edit": statistics.median(s[2] for s in samples) * 1000}


def print_memory_summary(r, anchors):
    print("memory edit of a %s CLAUDE.md (%d edits): lands after quiet + %.1f ms p50 (the "
          "slowest %.0f ms; goal quiet + 20 ms), read %s an edit = %.1fx the file (goal <= 4x), "
          "CPU %.1f ms an edit; cat of the file %.2f ms, write+fsync %.2f ms" %
          (fmt_bytes(r["file_bytes"]), r["edits"], r["beyond_quiet_p50_ms"],
           r["landed_max_s"] * 1000, fmt_bytes(r["read_per_edit"]),
           r["read_per_edit"] / r["file_bytes"], r["cpu_ms_per_edit"],
           anchors["cat_ms"], anchors["fsync_ms"]))


def memory_anchors(path):
    cats = []
    for _ in range(11):
        t = time.monotonic()
        subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)
        cats.append(time.monotonic() - t)
    with open(path, "rb") as f:
        body = f.read()
    # Beside the home, not in a folder the daemon watches.
    scratch = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(path))),
                           "memory-anchor")
    syncs = []
    for _ in range(11):
        t = time.monotonic()
        with open(scratch, "wb") as f:
            f.write(body)
            f.flush()
            os.fsync(f.fileno())
        syncs.append(time.monotonic() - t)
    os.unlink(scratch)
    return {"cat_ms": statistics.median(cats) * 1000, "fsync_ms": statistics.median(syncs) * 1000}


def skill_storm(home, n, quiet_s):
    """n skills copied into ~/.claude/skills at once; seconds until the last is in ~/.agents/skills
    with its text, beside the copy's own time (cp -r and sync)."""
    rng = random.Random(7)
    stage = os.path.join(home, "..", "skill-stage")
    os.makedirs(stage, exist_ok=True)
    bodies = {}
    for i in range(n):
        name = "storm-%03d" % i
        os.makedirs(os.path.join(stage, name), exist_ok=True)
        body = text(rng, rng.randrange(300, 3000))
        bodies[name] = body
        with open(os.path.join(stage, name, "SKILL.md"), "w") as f:
            f.write("---\nname: %s\ndescription: %s\n---\n\n%s\n" % (name, text(rng, 60), body))
    src = os.path.join(home, ".claude/skills")
    dst = os.path.join(home, ".agents/skills")
    t0 = time.monotonic()
    subprocess.run(["cp", "-r"] + [os.path.join(stage, x) for x in sorted(bodies)] + [src],
                   check=True)
    subprocess.run(["sync"], check=True)
    copied = time.monotonic() - t0
    waiting = dict(bodies)
    arrivals = []
    end = t0 + 120
    while waiting and time.monotonic() < end:
        for name in list(waiting):
            if waiting[name] in read(os.path.join(dst, name, "SKILL.md")):
                del waiting[name]
                arrivals.append(time.monotonic() - t0)
        time.sleep(0.02)
    shutil.rmtree(stage, ignore_errors=True)
    return {"skills": n, "arrived": n - len(waiting), "last_s": arrivals[-1] if arrivals else None,
            "first_s": arrivals[0] if arrivals else None,
            "median_s": arrivals[len(arrivals) // 2] if arrivals else None, "copy_s": copied,
            "goal_s": quiet_s + 0.5}


def parse_seconds(text):
    """A duration as Go prints it ("1h2m3.5s", "250ms", "80µs"), in seconds."""
    units = (("h", 3600.0), ("ms", 1e-3), ("us", 1e-6), ("µs", 1e-6), ("ns", 1e-9), ("m", 60.0),
             ("s", 1.0))
    total, rest = 0.0, text.strip()
    if rest in ("0", "0s"):
        return 0.0
    while rest:
        i = 0
        while i < len(rest) and (rest[i].isdigit() or rest[i] == "."):
            i += 1
        if i == 0:
            raise ValueError(text)
        num, rest = float(rest[:i]), rest[i:]
        for unit, scale in units:
            if rest.startswith(unit):
                total += num * scale
                rest = rest[len(unit):]
                break
        else:
            raise ValueError(text)
    return total


def made_home(a, scale, append_mib, codex_mib):
    """The home to run on, and its inputs: made afresh, or copied from the kept one of --homes.
    A kept home is made at the place it is later copied back to (DIR/run), so that the paths the
    rows name are the paths of the home the daemon runs on."""
    if not a.homes:
        root = a.keep or tempfile.mkdtemp(prefix="torvelin-home-bench-")
        os.makedirs(root, exist_ok=True)
        return (root,) + make_home(root, scale, a.seed, append_mib, codex_mib)
    root = os.path.join(os.path.abspath(a.homes), "run")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    # v2: files carry their last row's time; v3: both memories in step.
    kept = os.path.join(os.path.abspath(a.homes), "home-v3-%s-seed%d-%s" % (
        a.scale.replace("/", "_"), a.seed, "_".join("%g" % m for m in append_mib) +
        "".join("_codex%g" % m for m in codex_mib)))
    if not os.path.exists(os.path.join(kept, "made.json")):
        shutil.rmtree(kept, ignore_errors=True)
        home, inputs, big = make_home(root, scale, a.seed, append_mib, codex_mib)
        os.makedirs(kept)
        subprocess.run(["cp", "-a", home, os.path.join(kept, "home")], check=True)
        with open(os.path.join(kept, "made.json"), "w") as f:
            json.dump({"inputs": [os.path.relpath(x, home) for x in inputs],
                       "big": [[os.path.relpath(b[0], home), b[1], b[2]] for b in big]}, f)
        shutil.rmtree(home)
    with open(os.path.join(kept, "made.json")) as f:
        made = json.load(f)
    home = os.path.join(root, "home")
    subprocess.run(["cp", "-a", os.path.join(kept, "home"), home], check=True)
    # The appended rows come from a generator of their own: other ids, the same shape.
    rng = random.Random(a.seed + 1)
    big = [(os.path.join(home, rel), sid, cwd,
            appended_rows(os.path.join(home, rel), sid, cwd, rng, time.time() - 86400))
           for rel, sid, cwd in made["big"]]
    return root, home, [os.path.join(home, x) for x in made["inputs"]], big


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--scale", default="1/16", help="fraction of the whole home (1/4, 1/2, 1 in the goals)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--quiet", default="500ms", help="the daemon's debouncer quiet period")
    ap.add_argument("--quiet-cpu", type=float, default=2.0, help="percent of a core counted as quiet")
    ap.add_argument("--quiet-window", type=float, default=3.0)
    ap.add_argument("--settle", type=float, default=65.0,
                    help="seconds a quiet stretch must last beyond its first window (the engine "
                         "writes conversations over 8 MiB 60 s after their last change)")
    ap.add_argument("--idle-seconds", type=float, default=120.0,
                    help="idle window after quiet (120: one cycle of the periodic passes)")
    ap.add_argument("--limit", type=float, default=3600.0, help="give up waiting for quiet after this")
    ap.add_argument("--append-mib", default="50,200", help="sizes of the transcripts rows are appended to")
    ap.add_argument("--append-codex-mib", default="50",
                    help="sizes of today's Codex rollouts rows are appended to")
    ap.add_argument("--appends", type=int, default=10)
    ap.add_argument("--append-interval", type=float, default=1.0)
    ap.add_argument("--append-warmup", type=int, default=3,
                    help="rows appended and measured apart before the measured ones")
    ap.add_argument("--skip-second", action="store_true")
    ap.add_argument("--skip-append", action="store_true")
    ap.add_argument("--skills", type=int, default=500, help="skills copied at once at the end (0: none)")
    ap.add_argument("--memory-edits", type=int, default=10,
                    help="edits of ~/.claude/CLAUDE.md measured after the second start (0: none)")
    ap.add_argument("--memory-history", type=int, default=30,
                    help="edits made and carried before the measured ones (the memory's history)")
    ap.add_argument("--keep", help="make the home under this folder and leave it there")
    ap.add_argument("--homes", help="keep each generated home here and run on a copy of it")
    ap.add_argument("--after-first",
                    help="keep the home and store as the first start left them in this folder; a "
                         "run that finds them there starts from a copy (with --homes, of the same "
                         "scale; the binaries compared must read each other's store)")
    ap.add_argument("--take-first", action="store_true",
                    help="move the kept first start into the run instead of copying it (once: "
                         "what the daemon checks by file identity is trusted only then)")
    ap.add_argument("--json", action="store_true", help="also print the figures as one JSON line")
    ap.add_argument("--no-initial-backup", action="store_true",
                    help="start the daemon without its safety backups (not what a user runs)")
    a = ap.parse_args()
    a.daemon_flags = ["--no-initial-backup"] if a.no_initial_backup else []
    binary = os.path.abspath(a.binary)
    scale = float(fractions.Fraction(a.scale))
    append_mib = [] if a.skip_append else [float(x) for x in a.append_mib.split(",") if x]
    codex_mib = [] if a.skip_append else [float(x) for x in a.append_codex_mib.split(",") if x]
    root = None
    try:
        t = time.monotonic()
        root, home, inputs, big = made_home(a, scale, append_mib, codex_mib)
        input_bytes = sum(os.path.getsize(x) for x in inputs)
        n_tr = sum(1 for x in inputs if "/.claude/" in x)
        print("home: scale %s, %d transcripts + %d rollouts, %s of input (made in %.0f s)" %
              (a.scale, n_tr, len(inputs) - n_tr, fmt_bytes(input_bytes), time.monotonic() - t))
        days = recent_day_dirs(time.time())
        imported = [x for x in inputs if imported_at_first_start(x, days)]
        imported_bytes = sum(os.path.getsize(x) for x in imported)
        print("  a first start imports %d files, %s (the rollouts outside the day folders around "
              "today are not imported)" % (len(imported), fmt_bytes(imported_bytes)))
        anc = anchors(inputs)
        for group in ("all", "imported"):
            print("anchors, %s files: " % ("the same" if group == "all" else "the imported") +
                  ", ".join("%s %.2f s (CPU %.2f s)" % (k, v[group][0], v[group][1])
                            for k, v in anc.items()))
        results = {"scale": a.scale, "input_bytes": input_bytes, "imported_bytes": imported_bytes,
                   "anchors": {k: v["all"][0] for k, v in anc.items()},
                   "anchors_imported": {k: v["imported"][0] for k, v in anc.items()}}
        first = None
        kept_first = os.path.join(os.path.abspath(a.after_first), "home") if a.after_first else None
        if kept_first and os.path.exists(kept_first):
            # The home and store as a kept first start left them: this run starts from a copy.
            shutil.rmtree(home)
            if a.take_first:
                # Moved, not copied: files keep their identity, as a real restart finds them.
                os.rename(kept_first, home)
            else:
                subprocess.run(["cp", "-a", kept_first, home], check=True)
            print("first start: taken from %s" % a.after_first)
            # Rows appended by an earlier run of the kept home hold the generator's first ids:
            # these rows take ids of their own.
            rng = random.Random(a.seed + 2 + sum(os.path.getsize(b[0]) for b in big))
            big = [(path, sid, cwd, appended_rows(path, sid, cwd, rng, time.time() - 86400))
                   for path, sid, cwd, _ in big]
        else:
            proc, p, first = run_once("first start", binary, home, a)
            stop(proc)
            report(first, input_bytes, anc)
            results["first"] = first
            if kept_first:
                os.makedirs(os.path.dirname(kept_first), exist_ok=True)
                subprocess.run(["cp", "-a", home, kept_first], check=True)
        jq, jq_imp = anc["jq -c ."]["all"][0], anc["jq -c ."]["imported"][0]
        if first is not None:
            ratios = [("quiet", first["quiet_s"]), ("quiet but for the held writes",
                                                     first.get("quiet_but_held_s")),
                      ("scan and fan-out done", first.get("scan_s"))]
            print("  / jq of the same files (of the imported ones), goal <= 2: " +
                  "; ".join("%s %.2f (%.2f)" % (k, v / jq, v / jq_imp) for k, v in ratios
                            if v is not None))
            print("  read / input = %.2f (of the imported input %.2f), goal <= 3; peak RSS goal "
                  "< 512 MB, idle RSS < 100 MB, idle CPU < 0.5 %%" %
                  (first["rchar"] / input_bytes, first["rchar"] / max(imported_bytes, 1)))
            print("  safety snapshots: %d taken, backups %s for %s of input (%.2fx; goal: once, "
                  "of what the user had), the gate done at %s; tar of the input %.2f s" %
                  (first["safety_snapshots"], fmt_bytes(first["backups_bytes"]),
                   fmt_bytes(input_bytes), first["backups_bytes"] / input_bytes,
                   "%.1f s" % first["safety_done_s"] if first["safety_done_s"] is not None
                   else "(not logged)", anc["tar"]["all"][0]))
        if not a.skip_second or big or a.skills or a.memory_edits:
            proc, p, second = run_once("second start", binary, home, a)
            report(second, input_bytes, anc)
            results["second"] = second
            print("  read / input = %.3f %% (goal < 1 %%), quiet goal within 5 s" %
                  (second["rchar"] / input_bytes * 100))
            print("  restart: read %s before \"daemon ready\" (%.3f %% of the input, goal < 0.1 %%), "
                  "ready at %.2f s (goal < 0.5 s), the safety gate done at %s, %d safety snapshots "
                  "taken; sha256sum of the input (a full verification) %.2f s, write+fsync %.3f s" %
                  (fmt_bytes(second["rchar_at_ready"]), second["rchar_at_ready"] / input_bytes * 100,
                   second["ready_s"],
                   "%.2f s" % second["safety_done_s"] if second["safety_done_s"] is not None
                   else "(not logged)", second["safety_snapshots"],
                   anc["sha256sum"]["all"][0], anc["write+fsync"]["all"][0]))
            try:
                if a.memory_edits:
                    claude = os.path.join(home, ".claude/CLAUDE.md")
                    quiet_s = parse_seconds(a.quiet)
                    samples = memory_edits(p, home, a.memory_edits, a.memory_history, quiet_s)
                    if samples:
                        r = memory_summary(samples, os.path.getsize(claude), quiet_s)
                        r.update(memory_anchors(claude))
                        results["memory"] = r
                        print_memory_summary(r, r)
                if big:
                    rows = append_rows(p, big, a, second["idle_cpu_pct"])
                    results["append"] = rows
                    for r in rows:
                        print("append to a %.0f MB %s: %d rows of %.0f B, CPU %.1f ms a row "
                              "(%.1f ms beyond the idle rate), read %s a row (goal < %d ms, < 4x the "
                              "row + 64 KiB = %s)" %
                              (r["file_mb"], r["what"], r["appends"], r["row_bytes"], r["cpu_ms_per_row"],
                               r["cpu_ms_per_row_beyond_idle"], fmt_bytes(r["read_per_row"]),
                               5 if r["what"] == "rollout" else 20,
                               fmt_bytes(4 * r["row_bytes"] + 65536)))
                        if "first_cpu_ms_per_row" in r:
                            print("  the %d rows before them (the first after the start): CPU %.1f ms "
                                  "(%.1f beyond idle), read %s a row" %
                                  (a.append_warmup, r["first_cpu_ms_per_row"],
                                   r["first_cpu_ms_per_row_beyond_idle"],
                                   fmt_bytes(r["first_read_per_row"])))
                if a.skills:
                    st = skill_storm(home, a.skills, parse_seconds(a.quiet))
                    results["skills"] = st
                    print("skill storm: %d of %d skills arrived, the last after %s (goal <= %.1f s); "
                          "cp -r + sync %.2f s" %
                          (st["arrived"], st["skills"],
                           "%.2f s" % st["last_s"] if st["last_s"] is not None else "never",
                           st["goal_s"], st["copy_s"]))
            finally:
                stop(proc)
        if a.json:
            print(json.dumps(results))
    finally:
        if root and not a.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
