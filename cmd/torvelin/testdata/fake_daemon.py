#!/usr/bin/python3
"""A stand-in for the daemon's control socket: answers every request with one fixed answer.

usage: fake_daemon.py SOCKET REQUESTS_FILE ANSWER_JSON
Each request line is appended to REQUESTS_FILE; each connection gets ANSWER_JSON and a line feed.
Prints "ready" once it listens; runs until killed.
"""
import os
import socket
import sys

sock_path, requests_path, answer = sys.argv[1], sys.argv[2], sys.argv[3]
if os.path.exists(sock_path):
    os.unlink(sock_path)
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind(sock_path)
os.chmod(sock_path, 0o600)
srv.listen(8)
print("ready", flush=True)
while True:
    conn, _ = srv.accept()
    data = b""
    while not data.endswith(b"\n"):
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    with open(requests_path, "ab") as f:
        f.write(data)
    conn.sendall(answer.encode() + b"\n")
    conn.close()
