#!/usr/bin/env python3
"""A stand-in for a local agent runtime (Hermes, OpenClaw) for the trigger tests.

Answers POST /api/v1/wakeup and GET /health the way a runtime does, records every request it
reads (method, path, headers, body as text), and is steered by the test through two routes of
its own: POST /_mode with {"wake": MODE, "health": STATUS, "delay_ms": N} and GET /_requests.
MODE is "ok" (200 {"accepted": true}), "empty" (200, no body), "refuse" (200
{"accepted": false, "backend_msg": ...}), "401", "500" (a 300-byte body) or "slow" (answers
after delay_ms). Prints "PORT <n>" once it listens on 127.0.0.1. Standard library only.
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

state = {"wake": "ok", "health": 200, "delay_ms": 0}
requests = []
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _answer(self, status, body=b"", ctype="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def _record(self, body):
        with lock:
            requests.append({
                "method": self.command,
                "path": self.path,
                "headers": {k: v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
                "at": time.time(),
            })

    def do_GET(self):
        if self.path == "/_requests":
            with lock:
                data = json.dumps(requests).encode()
            return self._answer(200, data)
        self._record(b"")
        if self.path == "/health":
            with lock:
                status = state["health"]
            return self._answer(status, b"{}")
        self._answer(404, b"{}")

    def do_POST(self):
        body = self._body()
        if self.path == "/_mode":
            with lock:
                state.update(json.loads(body or b"{}"))
            return self._answer(200, b"{}")
        self._record(body)
        if self.path != "/api/v1/wakeup":
            return self._answer(404, b"{}")
        with lock:
            mode, delay = state["wake"], state["delay_ms"]
        if mode == "empty":
            return self._answer(200, b"")
        if mode == "refuse":
            return self._answer(200, json.dumps(
                {"accepted": False, "backend_msg": "busy with another task"}).encode())
        if mode == "401":
            return self._answer(401, b"{}")
        if mode == "500":
            return self._answer(500, b"E" * 300, "text/plain")
        if mode == "slow":
            time.sleep(delay / 1000.0)
        self._answer(200, json.dumps(
            {"accepted": True, "backend_msg": "woken", "runtime_id": "run-1"}).encode())


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
