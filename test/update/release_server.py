#!/usr/bin/env python3
"""A release server for the update tests, on 127.0.0.1: package registry documents, tarballs,
latest-release answers and release assets, as <folder>/routes.json names them (read afresh on
every request, so that a test can change them between runs):

  {"/mirror/@velmora/velk": {"body": "..."}, "/dl/.../velk-linux-amd64": {"file": "/abs/path"},
   "/api/repos/velmora/velk/releases/latest": {"status": 503}, "/big": {"length": 300000000}}

Unknown paths answer 404. Every request path is appended to <folder>/requests.log. The chosen
port is printed on the first line of standard output.
Usage: release_server.py <folder>
"""
import http.server
import json
import os
import socketserver
import sys

folder = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with open(os.path.join(folder, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        try:
            with open(os.path.join(folder, "routes.json")) as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        route = routes.get(self.path)
        if route is None:
            status, body, length = 404, b"not found\n", None
        else:
            status = route.get("status", 200)
            if "file" in route:
                with open(route["file"], "rb") as f:
                    body = f.read()
            else:
                body = route.get("body", "").encode()
            length = route.get("length")
        self.send_response(status)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        if length is not None:
            self.send_header("Connection", "close")
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass
        if length is not None:
            self.close_connection = True

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
