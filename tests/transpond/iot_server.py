#!/usr/bin/python3
"""A stand-in for the IoT platform's file service (python http.server), on loopback.

Usage: iot_server.py PORT DIR

GET serves the files of DIR/files. POST stores the body as DIR/posts/<n>.bin with the request
path as sent in DIR/posts/<n>.path, then answers as DIR/replies.json says for the longest
matching path prefix: {"<prefix>": {"status": 200, "body": "..."}} (default 200, {"code":""}).
"""
import functools
import http.server
import json
import os
import sys
import threading

port, root = int(sys.argv[1]), sys.argv[2]
os.makedirs(os.path.join(root, "files"), exist_ok=True)
os.makedirs(os.path.join(root, "posts"), exist_ok=True)
lock = threading.Lock()
count = [0]


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        with lock:
            count[0] += 1
            k = count[0]
        base = os.path.join(root, "posts", str(k))
        with open(base + ".bin", "wb") as f:
            f.write(body)
        with open(base + ".type", "w") as f:
            f.write(self.headers.get("Content-Type", ""))
        with open(base + ".path", "w") as f:
            f.write(self.path)  # last: the test waits for it
        reply = {"status": 200, "body": '{"code":"","msg":"ok"}'}
        try:
            with open(os.path.join(root, "replies.json")) as f:
                table = json.load(f)
            best = ""
            for prefix, r in table.items():
                if self.path.startswith(prefix) and len(prefix) >= len(best):
                    best, reply = prefix, r
        except FileNotFoundError:
            pass
        data = reply.get("body", "").encode()
        self.send_response(reply.get("status", 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


http.server.ThreadingHTTPServer(("127.0.0.1", port), functools.partial(Handler, directory=os.path.join(root, "files"))).serve_forever()
