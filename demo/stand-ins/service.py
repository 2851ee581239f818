#!/usr/bin/env python3
"""A stand-in for one of the application's services in the demo: answers
HTTP on its port so the launcher sees it ready and the page can open it."""

import http.server
import json
import sys

name, port = sys.argv[1], int(sys.argv[2])

PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Velloran demo application</title>
<style>body{font:16px/1.5 system-ui,sans-serif;max-width:40rem;margin:3rem auto;padding:0 1rem}</style></head>
<body><h1>Velloran demo application</h1>
<p>This page was started by the launcher: it is the demo's stand-in for the
application's frontend (port 3000). Its backend answers on
<a href="http://localhost:3001/">port 3001</a> and its API on
<a href="http://localhost:8001/">port 8001</a>.</p></body></html>
"""


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if name == "frontend":
            body, kind = PAGE.encode(), "text/html; charset=utf-8"
        else:
            body, kind = json.dumps({"service": name, "status": "ok", "started_by": "launcher"}).encode(), "application/json"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):
        # Each request as one line of the service's output, as real ones do.
        print(f"{name}: {self.command} {self.path}", flush=True)


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
print(f"{name} stand-in listening on http://localhost:{port}", flush=True)
server.serve_forever()
