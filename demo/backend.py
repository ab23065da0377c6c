#!/usr/bin/env python3
"""The demo backend: a small chat service that speaks the sync API the desktop shell polls.

It keeps everything in memory, so every start begins from the same few channels:

  GET  /health                         {"status": "ok"}; 503 while the demo marks itself unhealthy
  POST /api/session                    {"name"} -> {"session", "user_id", "name"}; also sets the
                                       "session" cookie
  GET  /api/channels                   [{"id", "name", "unread_count", "last_message"}, ...]
  GET  /api/channels/<id>/messages     [{"id", "author", "text", "at"}, ...]
  POST /api/channels/<id>/messages     {"text"} -> the new message
  POST /api/channels/<id>/read         marks the channel read -> {"unread_count": 0}
  GET  /api/keys/bundle/<user id>      {"user_id", "identity_key", "signed_pre_key",
                                       "one_time_pre_key_count"}; each fetch claims one pre-key
  GET  /api/keys/status                the signed-in user's own bundle, without claiming a key
  POST /api/keys/replenish             {"count"} -> the new bundle
  POST /api/demo/health                {"healthy": bool}; lets the front end show a failing backend

Every /api/ route needs a session, carried as the cookie "session=<value>" (the way the shell's
background sync sends it) or as "Authorization: Bearer <value>" (the way the demo page sends it,
since a page cannot set a Cookie header on a cross-origin request). New messages arrive in the
channels on a timer, so unread counts grow while the app runs.

Standard library only: run it with `python3 demo/backend.py [--port 8080] [--tick 12]`.
"""

import argparse
import http.server
import json
import random
import re
import secrets
import signal
import sys
import threading
import time
from urllib.parse import unquote

FRONTEND_ORIGINS = ("http://localhost:3000", "http://127.0.0.1:3000")
INITIAL_PRE_KEYS = 12
MAX_BODY = 64 * 1024

CHANNELS = (
    ("general", "general"),
    ("random", "random"),
    ("design", "design"),
    ("release", "release-planning"),
)

FRESH_MESSAGES = 4

BACKLOG = (
    ("general", "Tomek", "Welcome to the Tessalune demo! Everything here runs on your machine."),
    ("general", "Mira", "Try the panels on the right: each one talks to the desktop through the app."),
    ("random", "Jonas", "Coffee machine on the third floor is fixed."),
    ("design", "Ayla", "New icon sketches: https://tessalune.app/"),
    ("release", "Tomek", "Packages build from the release preset now."),
)

CHATTER = (
    ("Mira", "Has anyone tried the new build on a HiDPI screen?"),
    ("Jonas", "The tray tooltip shows the unread count now, nice."),
    ("Ayla", "Lunch at 12:30? The usual place."),
    ("Mira", "I pushed the icon changes, please have a look."),
    ("Tomek", "Release notes draft is in the shared folder."),
    ("Ayla", "Reminder: rotate your pre-keys before the weekend."),
    ("Jonas", "Who owns the flaky test on CI? It passed three times in a row now."),
    ("Tomek", "Can someone drop the screenshot for the store listing here?"),
    ("Mira", "Dark theme looks great on my machine."),
    ("Ayla", "Meeting notes are up, 5 action items."),
)


class Demo:
    """The service's state, shared by all request threads under one lock."""

    def __init__(self, seed=None):
        self.lock = threading.Lock()
        self.random = random.Random(seed)
        self.sessions = {}  # session value -> user record
        self.healthy = True
        self.started = time.time()
        self.next_message_id = 1
        self.channels = {}
        for channel_id, name in CHANNELS:
            self.channels[channel_id] = {
                "id": channel_id,
                "name": name,
                "messages": [],
                "unread": {},
                "unread_before_sign_in": 0,
            }
        self.bundles = {}  # user id -> remaining one-time pre-keys
        self.next_chatter = 0
        for channel_id, author, text in BACKLOG:
            self.post(channel_id, author, text, None)
        # The last few messages are new to whoever signs in first.
        for _ in range(FRESH_MESSAGES):
            self.tick()

    # All methods below expect the lock to be held by the caller.

    def post(self, channel_id, author, text, from_user):
        channel = self.channels[channel_id]
        message = {"id": self.next_message_id, "author": author, "text": text, "at": int(time.time())}
        self.next_message_id += 1
        channel["messages"].append(message)
        del channel["messages"][:-200]
        for user_id in {user["user_id"] for user in self.sessions.values()} - {from_user}:
            channel["unread"][user_id] = channel["unread"].get(user_id, 0) + 1
        return message

    def _pending_unread(self, user_id):
        """Unread counts a user gets when they first sign in: the messages that came in while
        nobody was signed in."""
        for channel in self.channels.values():
            channel["unread"].setdefault(user_id, channel["unread_before_sign_in"])

    def sign_in(self, name):
        name = name.strip()[:40] or "Guest"
        user_id = "user-" + re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-")
        if user_id == "user-":
            user_id = "user-guest"
        session = secrets.token_urlsafe(24)
        self.sessions[session] = {"user_id": user_id, "name": name}
        self._pending_unread(user_id)
        self.bundles.setdefault(user_id, INITIAL_PRE_KEYS)
        return {"session": session, "user_id": user_id, "name": name}

    def user(self, session):
        return self.sessions.get(session)

    def channel_list(self, user_id):
        return [
            {
                "id": channel["id"],
                "name": channel["name"],
                "unread_count": channel["unread"].get(user_id, 0),
                "last_message": channel["messages"][-1] if channel["messages"] else None,
            }
            for channel in self.channels.values()
        ]

    def bundle(self, user_id, claim):
        count = self.bundles.setdefault(user_id, INITIAL_PRE_KEYS)
        if claim and count > 0:
            # Every fetch stands for a peer starting a conversation, which uses up one key.
            self.bundles[user_id] = count - 1
        return {
            "user_id": user_id,
            "identity_key": "demo-identity-" + user_id,
            "signed_pre_key": {"key_id": 1, "public_key": "demo-signed-pre-key"},
            "one_time_pre_key_count": count,
        }

    def tick(self):
        """Someone writes in a channel: every signed-in user gets one more unread message."""
        author, text = CHATTER[self.next_chatter % len(CHATTER)]
        self.next_chatter += 1
        channel_id = self.random.choice(list(self.channels))
        self.post(channel_id, author, text, None)
        if not self.sessions:
            self.channels[channel_id]["unread_before_sign_in"] += 1


def make_handler(demo, log_requests):
    class Handler(http.server.BaseHTTPRequestHandler):
        server_version = "TessaluneDemo/1.0"
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            if log_requests:
                sys.stderr.write("[backend] " + (fmt % args) + "\n")

        # Answers

        def _cors(self):
            origin = self.headers.get("Origin")
            if origin in FRONTEND_ORIGINS:
                self.send_header("Access-Control-Allow-Origin", origin)
                self.send_header("Access-Control-Allow-Credentials", "true")
                self.send_header("Vary", "Origin")

        def _send(self, status, value, extra_headers=()):
            data = json.dumps(value).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Cache-Control", "no-store")
            self._cors()
            for name, header in extra_headers:
                self.send_header(name, header)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)

        def _error(self, status, text):
            self._send(status, {"error": text})

        # Requests

        def _session(self):
            authorization = self.headers.get("Authorization", "")
            if authorization.startswith("Bearer "):
                return authorization[len("Bearer "):].strip()
            for part in self.headers.get("Cookie", "").split(";"):
                name, _, value = part.strip().partition("=")
                if name == "session":
                    return value
            return None

        def _body(self):
            length = int(self.headers.get("Content-Length") or 0)
            if length > MAX_BODY:
                raise ValueError("request body too large")
            raw = self.rfile.read(length) if length else b"{}"
            value = json.loads(raw or b"{}")
            if not isinstance(value, dict):
                raise ValueError("request body must be a JSON object")
            return value

        def do_OPTIONS(self):
            self.send_response(204)
            self._cors()
            self.send_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
            self.send_header("Access-Control-Allow-Headers", "Authorization, Content-Type")
            self.send_header("Access-Control-Max-Age", "600")
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_GET(self):
            self._route("GET")

        def do_HEAD(self):
            self._route("GET")

        def do_POST(self):
            self._route("POST")

        def _route(self, method):
            path = self.path.split("?", 1)[0]
            try:
                if path == "/health" and method == "GET":
                    return self._health()
                if path == "/api/session" and method == "POST":
                    return self._sign_in()
                if path.startswith("/api/"):
                    return self._api(method, path)
                self._error(404, "not found")
            except (ValueError, UnicodeDecodeError) as error:
                self._error(400, str(error))

        def _health(self):
            with demo.lock:
                healthy, uptime = demo.healthy, int(time.time() - demo.started)
            if healthy:
                self._send(200, {"status": "ok", "uptime_secs": uptime})
            else:
                self._send(503, {"status": "unavailable"})

        def _sign_in(self):
            name = self._body().get("name", "")
            if not isinstance(name, str):
                raise ValueError('"name" must be a string')
            with demo.lock:
                answer = demo.sign_in(name)
            # Kept for a month, like a real service's session: the app keeps it across restarts.
            cookie = f"session={answer['session']}; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax"
            self._send(200, answer, [("Set-Cookie", cookie)])

        def _api(self, method, path):
            with demo.lock:
                user = demo.user(self._session())
            if user is None:
                return self._error(401, "not signed in")
            parts = [unquote(part) for part in path.split("/")[2:]]
            if method == "GET" and parts == ["channels"]:
                with demo.lock:
                    channels = demo.channel_list(user["user_id"])
                return self._send(200, channels)
            if len(parts) == 3 and parts[0] == "channels":
                return self._channel(method, user, parts[1], parts[2])
            if method == "GET" and len(parts) == 3 and parts[:2] == ["keys", "bundle"]:
                with demo.lock:
                    bundle = demo.bundle(parts[2], claim=True)
                return self._send(200, bundle)
            if method == "GET" and parts == ["keys", "status"]:
                with demo.lock:
                    bundle = demo.bundle(user["user_id"], claim=False)
                return self._send(200, bundle)
            if method == "POST" and parts == ["keys", "replenish"]:
                count = self._body().get("count", 50)
                if not isinstance(count, int) or isinstance(count, bool) or not 0 <= count <= 1000:
                    raise ValueError('"count" must be an integer from 0 to 1000')
                with demo.lock:
                    demo.bundles[user["user_id"]] = count
                    bundle = demo.bundle(user["user_id"], claim=False)
                return self._send(200, bundle)
            if method == "POST" and parts == ["demo", "health"]:
                healthy = self._body().get("healthy")
                if not isinstance(healthy, bool):
                    raise ValueError('"healthy" must be a boolean')
                with demo.lock:
                    demo.healthy = healthy
                return self._send(200, {"healthy": healthy})
            self._error(404, "not found")

        def _channel(self, method, user, channel_id, action):
            with demo.lock:
                channel = demo.channels.get(channel_id)
                messages = list(channel["messages"]) if channel is not None else None
                if channel is not None and method == "POST" and action == "read":
                    channel["unread"][user["user_id"]] = 0
            if channel is None:
                return self._error(404, "no such channel")
            if method == "GET" and action == "messages":
                return self._send(200, messages)
            if method == "POST" and action == "read":
                return self._send(200, {"id": channel_id, "unread_count": 0})
            if method == "POST" and action == "messages":
                text = self._body().get("text", "")
                if not isinstance(text, str) or not text.strip():
                    raise ValueError('"text" must be a non-empty string')
                with demo.lock:
                    message = demo.post(channel_id, user["name"], text.strip()[:2000], user["user_id"])
                return self._send(200, message)
            self._error(404, "not found")

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # The app going away mid-request (Ctrl-C stops it together with the servers) is normal.
        if isinstance(sys.exc_info()[1], (ConnectionResetError, BrokenPipeError)):
            return
        super().handle_error(request, client_address)


def serve(port, tick_secs, host="127.0.0.1", seed=None, log_requests=False):
    """Starts the backend and its message timer; returns (server, stop_event). The server's
    `demo` attribute is the service's state."""
    demo = Demo(seed)
    server = Server((host, port), make_handler(demo, log_requests))
    server.demo = demo
    stop = threading.Event()

    def chatter():
        while not stop.wait(tick_secs):
            with demo.lock:
                demo.tick()

    if tick_secs > 0:
        threading.Thread(target=chatter, daemon=True).start()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, stop


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--tick", type=float, default=12.0, help="seconds between new messages (0: none)")
    parser.add_argument("--verbose", action="store_true", help="log every request")
    args = parser.parse_args()
    server, stop = serve(args.port, args.tick, log_requests=args.verbose)
    print(f"demo backend on http://127.0.0.1:{args.port}/", flush=True)
    done = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: done.set())
    done.wait()
    stop.set()
    server.shutdown()
    server.server_close()


if __name__ == "__main__":
    main()
