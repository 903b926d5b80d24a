#!/usr/bin/env python3
"""A stand-in for an outside OAuth2 provider on 127.0.0.1 (authorize, token and user-info
endpoints), with /stats counting the token and user-info requests it answered.
Prints "PORT <n>" on standard error once it listens."""
import json
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CLIENT_ID, CLIENT_SECRET = "gw-client", "gw-secret"
CODE, TOKEN = "prov-code", "prov-token"
USER = {"sub": "42", "name": "Outside User", "email": "outside@example.com"}

lock = threading.Lock()
stats = {"token": 0, "userinfo": 0}
redirects = {}  # code -> redirect_uri of its authorization


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        if url.path == "/authorize":
            if q.get("client_id") != CLIENT_ID or q.get("response_type") != "code" or not q.get("redirect_uri"):
                return self.reply(400, {"error": "invalid_request"})
            redirects[CODE] = q["redirect_uri"]
            back = q["redirect_uri"] + "?" + urllib.parse.urlencode({"code": CODE, "state": q.get("state", "")})
            self.send_response(302)
            self.send_header("Location", back)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if url.path == "/userinfo":
            with lock:
                stats["userinfo"] += 1
            if self.headers.get("Authorization") != "Bearer " + TOKEN:
                return self.reply(401, {"error": "invalid_token"})
            return self.reply(200, USER)
        if url.path == "/stats":
            with lock:
                return self.reply(200, dict(stats))
        self.reply(404, {"error": "not_found"})

    def do_POST(self):
        if self.path != "/token":
            return self.reply(404, {"error": "not_found"})
        with lock:
            stats["token"] += 1
        n = int(self.headers.get("Content-Length", "0"))
        form = dict(urllib.parse.parse_qsl(self.rfile.read(n).decode()))
        ok = (form.get("grant_type") == "authorization_code" and form.get("code") == CODE
              and form.get("client_id") == CLIENT_ID and form.get("client_secret") == CLIENT_SECRET
              and form.get("redirect_uri") == redirects.get(CODE))
        if not ok:
            return self.reply(400, {"error": "invalid_grant"})
        self.reply(200, {"access_token": TOKEN, "token_type": "Bearer", "expires_in": 3600},
                   [("Cache-Control", "no-store")])


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("PORT", server.server_address[1], file=sys.stderr, flush=True)
server.serve_forever()
