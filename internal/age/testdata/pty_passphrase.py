#!/usr/bin/python3
"""Runs a command on a pseudo-terminal and answers every passphrase prompt it prints.

Usage: pty_passphrase.py PASSPHRASE COMMAND [ARG...]
Exits with the command's exit status; the command's terminal output goes to stderr.
"""
import os
import pty
import sys


def main() -> int:
    passphrase = sys.argv[1].encode()
    argv = sys.argv[2:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(argv[0], argv)
    seen = b""
    answered = 0
    while True:
        try:
            data = os.read(fd, 1024)
        except OSError:  # EIO once the child has closed the terminal
            break
        if not data:
            break
        seen += data
        while True:
            at = seen.lower().find(b"passphrase", answered)
            colon = seen.find(b":", at) if at >= 0 else -1
            if colon < 0:
                break
            os.write(fd, passphrase + b"\n")
            answered = colon + 1
    sys.stderr.write(seen.decode(errors="replace"))
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    sys.exit(main())
