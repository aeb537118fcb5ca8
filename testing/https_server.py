"""A local HTTPS server for tests: serves the answers named in a routes file.

Usage: https_server.py CERT KEY ROUTES

It listens on 127.0.0.1 on an ephemeral port and prints "port N" on standard output, then one
line "request <path> <json headers>" for every request it answers. The routes file (re-read for
every request) maps a path to {"status": int, "body": str, "pad_to": int, "headers": {...},
"hang": bool}: "pad_to" pads the body with blanks to that many bytes, "hang" prints
"hang <path>" and then answers nothing until the server is killed.
"""

import http.server
import json
import ssl
import sys
import threading

CERT, KEY, ROUTES = sys.argv[1:4]
OUT_LOCK = threading.Lock()


def say(line):
    with OUT_LOCK:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(ROUTES, encoding="utf-8") as f:
            routes = json.load(f)
        say("request %s %s" % (self.path, json.dumps(dict(self.headers.items()))))
        route = routes.get(self.path)
        if route is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if route.get("hang"):
            say("hang %s" % self.path)
            threading.Event().wait()
        body = route.get("body", "").encode("utf-8")
        pad_to = route.get("pad_to", 0)
        if len(body) < pad_to:
            body += b" " * (pad_to - len(body))
        self.send_response(route.get("status", 200))
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass  # the client stopped reading (a bounded read)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that hangs up early is what several tests do


server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
say("port %d" % server.server_address[1])
server.serve_forever()
