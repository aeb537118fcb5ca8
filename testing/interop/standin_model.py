#!/usr/bin/python3
"""A stand-in model server on 127.0.0.1 for running the real agents offline.

It speaks just enough of two streaming APIs for a short turn without tools:
  - POST /v1/messages (Claude Code, ANTHROPIC_BASE_URL): the message stream events, or one
    JSON message when the request does not ask for a stream; /v1/messages/count_tokens;
  - POST /v1/responses (Codex, a model provider whose base_url points here): the response
    stream events of one assistant message. WebSocket upgrades are refused, so Codex falls
    back to plain HTTP at once.
Every answer is "ack: " followed by the last visible user text of the request, so a test can
tell which turn produced which reply. Every request body is appended, one JSON object per line,
to the log file given with --log (the test reads the history an agent sent from it).

A turn whose last user text holds "[hold NAME]" is answered only once a file NAME exists in the
folder given with --hold-dir (or after two minutes): a test keeps an agent inside its turn with
it, for as long as it needs.

Usage: standin_model.py --port-file FILE [--log FILE] [--hold-dir DIR]
The server binds an ephemeral port and writes it to FILE once it listens.
"""

import argparse
import http.server
import itertools
import json
import os
import re
import threading
import time

_counter = itertools.count(1)
_log_lock = threading.Lock()


def _visible_text(block):
    if isinstance(block, str):
        return block
    if isinstance(block, dict) and block.get("type") in ("text", "input_text"):
        return block.get("text", "")
    return ""


def last_user_text(items):
    """The last user text of a message list that is not an agent's injected context."""
    for item in reversed(items or []):
        if not isinstance(item, dict) or item.get("role") != "user":
            continue
        content = item.get("content")
        blocks = [content] if isinstance(content, str) else list(content or [])
        for block in reversed(blocks):
            text = _visible_text(block).strip()
            if text and not text.startswith("<"):
                return text
    return ""


HOLD = re.compile(r"\[hold ([A-Za-z0-9_-]+)\]")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_path = None
    hold_dir = None

    def _hold(self, text):
        """Waits while text asks to be held and its release file is not there."""
        found = HOLD.search(text)
        if not found or not self.hold_dir:
            return
        release = os.path.join(self.hold_dir, found.group(1))
        end = time.monotonic() + 120
        while not os.path.exists(release) and time.monotonic() < end:
            time.sleep(0.05)

    def log_message(self, *args):  # quiet
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _json(self, code, obj):
        data = json.dumps(obj).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _stream(self, events):
        data = b"".join(
            f"event: {name}\ndata: {json.dumps(obj)}\n\n".encode() for name, obj in events)
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _record(self, raw):
        if not self.log_path:
            return
        with _log_lock, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps({"path": self.path, "body": raw.decode("utf-8", "replace")}) + "\n")

    def do_GET(self):
        if self.headers.get("Upgrade"):
            self._json(426, {"error": {"message": "no websockets here"}})
            return
        self._json(200, {"data": [], "models": []})

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        raw = self._body()
        self._record(raw)
        try:
            req = json.loads(raw or b"{}")
        except ValueError:
            req = {}
        n = next(_counter)
        if self.path.startswith("/v1/responses") or self.path.startswith("/responses"):
            self._responses(req, n)
        elif self.path.startswith("/v1/messages/count_tokens"):
            self._json(200, {"input_tokens": 10})
        elif self.path.startswith("/v1/messages"):
            self._messages(req, n)
        else:
            self._json(404, {"error": {"message": "not found"}})

    def _responses(self, req, n):
        text = "ack: " + last_user_text(req.get("input"))
        self._hold(text)
        item = {"type": "message", "role": "assistant", "id": f"msg_{n}", "status": "completed",
                "content": [{"type": "output_text", "text": text, "annotations": []}]}
        usage = {"input_tokens": 10, "input_tokens_details": {"cached_tokens": 0},
                 "output_tokens": 5, "output_tokens_details": {"reasoning_tokens": 0},
                 "total_tokens": 15}
        response = {"id": f"resp_{n}", "object": "response", "status": "completed",
                    "output": [item], "usage": usage}
        self._stream([
            ("response.created", {"type": "response.created", "response": {"id": f"resp_{n}"}}),
            ("response.output_item.added",
             {"type": "response.output_item.added", "output_index": 0,
              "item": dict(item, content=[], status="in_progress")}),
            ("response.output_text.delta",
             {"type": "response.output_text.delta", "item_id": f"msg_{n}", "output_index": 0,
              "content_index": 0, "delta": text}),
            ("response.output_item.done",
             {"type": "response.output_item.done", "output_index": 0, "item": item}),
            ("response.completed", {"type": "response.completed", "response": response}),
        ])

    def _messages(self, req, n):
        text = "ack: " + last_user_text(req.get("messages"))
        self._hold(text)
        msg = {"id": f"msg_{n}", "type": "message", "role": "assistant",
               "model": req.get("model", "stand-in"), "content": [], "stop_reason": None,
               "stop_sequence": None, "usage": {"input_tokens": 10, "output_tokens": 1}}
        if not req.get("stream"):
            msg.update(content=[{"type": "text", "text": text}], stop_reason="end_turn")
            self._json(200, msg)
            return
        self._stream([
            ("message_start", {"type": "message_start", "message": msg}),
            ("content_block_start", {"type": "content_block_start", "index": 0,
                                     "content_block": {"type": "text", "text": ""}}),
            ("content_block_delta", {"type": "content_block_delta", "index": 0,
                                     "delta": {"type": "text_delta", "text": text}}),
            ("content_block_stop", {"type": "content_block_stop", "index": 0}),
            ("message_delta", {"type": "message_delta",
                               "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                               "usage": {"output_tokens": 5}}),
            ("message_stop", {"type": "message_stop"}),
        ])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log")
    ap.add_argument("--hold-dir")
    args = ap.parse_args()
    Handler.log_path = args.log
    Handler.hold_dir = args.hold_dir
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
