#!/usr/bin/env python3
"""What `torvelin daemon serve` holds around one large transcript row and many large control
requests at once, in a small home (one short Claude Code transcript, Codex installed, a rule
routing everything):

  large row:        one row of --row-mib MiB appended to the transcript; peak RSS (VmHWM) while
                    the daemon imports it and writes it into Codex, and RSS once it is quiet again
                    and --after seconds more have passed (the daemon gives freed heap back every
                    30 s); then again once the engine's later write of a long conversation (--late
                    seconds after the row) is done, with the anonymous and file-backed shares;
  control requests: --clients connections at once, each sending --request-mib MiB without a line
                    feed (the server refuses a request over 12 MiB, and those beyond what all
                    connections together may hold); peak RSS while they are read, RSS after, and
                    how many were answered and how.
Anchor from the same run: a bare write+fsync of the row's bytes. Reports only; nothing passes or
fails. Run by hand:
  bench/daemon_memory_bench.py build/default/cmd/torvelin/torvelin [--row-mib 50] [--clients 32]
"""
import argparse
import json
import os
import shutil
import socket
import tempfile
import threading
import time
import uuid

from home_scale_bench import Proc, start, stop, wait_quiet


def row(sid, cwd, text):
    return json.dumps({"type": "user", "sessionId": sid, "cwd": cwd, "uuid": str(uuid.uuid4()),
                       "timestamp": "2025-09-14T10:02:11.402Z",
                       "message": {"role": "user", "content": text}},
                      separators=(",", ":")) + "\n"


def make_home(root):
    home = os.path.join(root, "home")
    cwd = os.path.join(home, "work")
    folder = os.path.join(home, ".claude/projects", cwd.replace("/", "-"))
    for d in (cwd, folder, os.path.join(home, ".codex/sessions"),
              os.path.join(home, ".torvelin/state")):
        os.makedirs(d, mode=0o700, exist_ok=True)
    with open(os.path.join(home, ".codex/config.toml"), "w") as f:
        f.write('model = "gpt-5-codex"\n')
    with open(os.path.join(home, ".torvelin/state/config.json"), "w") as f:
        json.dump({"sync": {"all": True}}, f)
    with open(os.path.join(home, ".torvelin/rules.toml"), "w") as f:
        f.write('[[sync.rules]]\nname = "all"\n')
    sid = str(uuid.uuid4())
    path = os.path.join(folder, sid + ".jsonl")
    with open(path, "w") as f:
        f.write(row(sid, cwd, "please read the notes and summarise them"))
    return home, path, sid, cwd


def mib(kb):
    return kb / 1024.0


def rollup(pid):
    """Anonymous and file-backed resident memory from /proc/PID/smaps_rollup."""
    fields = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                fields[parts[0][:-1]] = int(parts[1])
    return "anonymous %.0f MiB, file %.0f MiB" % (mib(fields.get("Anonymous", 0)),
                                                  mib(fields.get("Rss", 0) -
                                                      fields.get("Anonymous", 0)))


def send_request(sock_path, size, answers, i):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(sock_path)
        head = b'{"command":"status","agent":"'
        chunk = b"a" * (1 << 20)
        sent = s.send(head)
        while sent < size:
            sent += s.send(chunk[:min(len(chunk), size - sent)])
    except OSError:
        pass
    try:
        s.settimeout(60)
        answers[i] = s.recv(4096).decode("utf-8", "replace")
    except OSError as e:
        answers[i] = "error: %s" % e
    s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--row-mib", type=int, default=50)
    ap.add_argument("--clients", type=int, default=32)
    ap.add_argument("--request-mib", type=int, default=100)
    ap.add_argument("--after", type=float, default=35.0)
    ap.add_argument("--late", type=float, default=75.0,
                    help="seconds after the row to look again, past the engine's later write of a "
                         "long conversation (0: skip)")
    a = ap.parse_args()
    binary = os.path.abspath(a.binary)
    root = tempfile.mkdtemp(prefix="tv-memory-bench-")
    try:
        home, path, sid, cwd = make_home(root)
        proc, t0, ready = start(binary, home, "500ms")
        p = Proc(proc.pid)
        wait_quiet(p, t0, 2.0, 3.0, 600)
        base = p.status("VmRSS")
        print("started: RSS %.0f MiB" % mib(base))

        big = row(sid, cwd, "notes " * (a.row_mib * (1 << 20) // 6))
        t = time.monotonic()
        fd = os.open(os.path.join(root, "anchor"), os.O_WRONLY | os.O_CREAT, 0o600)
        os.write(fd, big.encode())
        os.fsync(fd)
        os.close(fd)
        anchor = time.monotonic() - t
        with open("/proc/%d/clear_refs" % proc.pid, "w") as f:
            f.write("5")  # VmHWM from here on
        with open(path, "a") as f:
            f.write(big)
        t = time.monotonic()
        quiet = wait_quiet(p, t, 2.0, 3.0, 600)
        peak = p.status("VmHWM")
        time.sleep(a.after)
        print("large row (%.1f MiB; write+fsync %.2f s): quiet after %s s, peak RSS %.0f MiB "
              "(+%.0f), RSS %.0f s later %.0f MiB (+%.0f)" %
              (len(big) / (1 << 20), anchor, "%.1f" % quiet if quiet is not None else "-",
               mib(peak), mib(peak - base), a.after, mib(p.status("VmRSS")),
               mib(p.status("VmRSS") - base)))
        if a.late > 0:
            # A conversation over 8 MiB is written into the other agents on the engine's later
            # timer: what that write costs, and what is held once it is done.
            time.sleep(max(0.0, t + a.late - time.monotonic()))
            wait_quiet(p, time.monotonic(), 2.0, 3.0, 600)
            time.sleep(a.after)
            print("  after the delayed write (%.0f s after the row): peak RSS %.0f MiB, RSS "
                  "%.0f s later %.0f MiB (+%.0f; %s)" %
                  (time.monotonic() - t - a.after, mib(p.status("VmHWM")), a.after,
                   mib(p.status("VmRSS")), mib(p.status("VmRSS") - base), rollup(proc.pid)))

        before = p.status("VmRSS")
        with open("/proc/%d/clear_refs" % proc.pid, "w") as f:
            f.write("5")
        sock_path = os.path.join(home, ".torvelin/state/torvelind.sock")
        answers = [None] * a.clients
        threads = [threading.Thread(target=send_request,
                                    args=(sock_path, a.request_mib << 20, answers, i))
                   for i in range(a.clients)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        peak = p.status("VmHWM")
        time.sleep(a.after)
        kinds = {}
        for ans in answers:
            key = "size limit" if ans and "size limit" in ans else \
                  "busy" if ans and "busy" in ans else (ans or "none")[:40]
            kinds[key] = kinds.get(key, 0) + 1
        print("control: %d requests of %d MiB at once: peak RSS %.0f MiB (+%.0f over %.0f), RSS "
              "%.0f s later %.0f MiB; answers %s" %
              (a.clients, a.request_mib, mib(peak), mib(peak - before), mib(before), a.after,
               mib(p.status("VmRSS")), kinds))
        stop(proc)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
