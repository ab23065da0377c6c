#!/usr/bin/env python3
"""Serves the demo front end (the static files in demo/web/) on http://localhost:3000/.

Standard library only: `python3 demo/frontend.py [--port 3000]`.
"""

import argparse
import http.server
import signal
import sys
import threading
from functools import partial
from pathlib import Path

WEB = Path(__file__).resolve().parent / "web"


class Handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {
        ".html": "text/html; charset=utf-8",
        ".js": "text/javascript; charset=utf-8",
        ".css": "text/css; charset=utf-8",
        ".svg": "image/svg+xml",
        ".png": "image/png",
        "": "application/octet-stream",
    }

    def end_headers(self):
        # The page changes while people try it; a reload should always show the current files.
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    log_requests = False

    def log_message(self, fmt, *args):
        if self.log_requests:
            sys.stderr.write("[frontend] " + (fmt % args) + "\n")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # The app going away mid-request (Ctrl-C stops it together with the servers) is normal.
        if isinstance(sys.exc_info()[1], (ConnectionResetError, BrokenPipeError)):
            return
        super().handle_error(request, client_address)


def serve(port, host="127.0.0.1", log_requests=False, handler=None):
    handler = type("LoggingHandler", (handler or Handler,), {"log_requests": log_requests})
    server = Server((host, port), partial(handler, directory=str(WEB)))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=3000)
    parser.add_argument("--verbose", action="store_true", help="log every request")
    args = parser.parse_args()
    server = serve(args.port, log_requests=args.verbose)
    print(f"demo front end on http://localhost:{args.port}/", flush=True)
    done = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: done.set())
    done.wait()
    server.shutdown()
    server.server_close()


if __name__ == "__main__":
    main()
