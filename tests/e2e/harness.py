"""The end-to-end harness: a test front end on 127.0.0.1:3000, a test backend on
127.0.0.1:8080 and the real application, started and stopped by each test.

The front end's root page loads /lib.js and then /scenario.js, which the test chooses. A
scenario drives the page API and reports what it sees by POSTing {"name", "value"} to
/result; the test waits for a named result with a deadline."""

import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

from notification_server import NotificationServer

HERE = Path(__file__).resolve().parent
FRONTEND = HERE / "frontend"
APP = os.environ.get("TESSALUNE_APP", "")
XWIN = os.environ.get("TESSALUNE_XWIN", "")
# The D-Bus peer programs, built next to xwin (tests/support/*.c).
TRAY_WATCHER = os.path.join(os.path.dirname(XWIN), "tray_watcher") if XWIN else ""
NOTIFICATION_SERVER = os.path.join(os.path.dirname(XWIN), "notification_server") if XWIN else ""
# The configuration of every private bus the tests start: it activates nothing installed on the
# machine, so each peer on it is one a test started.
SESSION_BUS_CONFIG = str(HERE.parent / "support" / "session-bus.conf")


class Results:
    def __init__(self):
        self._values = {}
        self._condition = threading.Condition()

    def put(self, name, value):
        with self._condition:
            self._values.setdefault(name, []).append(value)
            self._condition.notify_all()

    def wait(self, name, timeout=30.0, index=0):
        deadline = time.monotonic() + timeout
        with self._condition:
            while len(self._values.get(name, [])) <= index:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"no result {name!r} within {timeout} s; have {sorted(self._values)}")
                self._condition.wait(remaining)
            return self._values[name][index]

    def count(self, name):
        with self._condition:
            return len(self._values.get(name, []))


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True



# In CI (scripts/test.sh sets TESSALUNE_REQUIRE_PEERS=1) a peer that cannot start fails the test:
# a skip there would let the run go green on lost coverage. Developers' machines may skip.
def peer_missing(case, reason):
    if os.environ.get("TESSALUNE_REQUIRE_PEERS") == "1":
        case.fail(f"{reason} (peers are required in this run)")
    case.skipTest(reason)


def descendants(pid):
    """The process ids below pid, read from /proc."""
    children = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry.name))
    found, queue = [], [pid]
    while queue:
        for child in children.get(queue.pop(), []):
            found.append(child)
            queue.append(child)
    return found


def end_process(process):
    """Asks a process to end, and kills it if it has not within 10 s."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


KEYRING_PASSWORD = b"tessalune-e2e-keyring"


def start_private_bus(case):
    """A session bus of the test's own (the tests' bus configuration: nothing is activated from
    the host), stopped by a cleanup; its address."""
    bus = subprocess.Popen(["dbus-daemon", "--config-file=" + SESSION_BUS_CONFIG, "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

    def stop():
        bus.kill()
        bus.wait()
        bus.stdout.close()

    case.addCleanup(stop)
    return bus.stdout.readline().strip()


class KeyringDaemon:
    """A session bus and a gnome-keyring daemon of the test's own, for a test case that mixes it in
    before AppTestCase: the application the test starts finds the Secret Service there."""

    def setUp(self):
        super().setUp()
        # A session bus of this test's own, so that the daemon's name is gone with it whatever an
        # earlier test left on the shared bus.
        os.environ["DBUS_SESSION_BUS_ADDRESS"], self.shared_bus = (start_private_bus(self),
                                                                   os.environ.get("DBUS_SESSION_BUS_ADDRESS", ""))
        # A keyring daemon of this test's own, with its HOME, on this run's private bus; a
        # non-empty password, since an empty one would ask for a prompt.
        env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "data"),
                   XDG_CONFIG_HOME=os.path.join(self.home, "config"))
        self.daemon = subprocess.Popen(
            ["gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        self.daemon.stdin.write(KEYRING_PASSWORD)
        self.daemon.stdin.close()
        self.wait_for(self._secret_service_on_bus, timeout=15, what="the Secret Service on the bus")

    def tearDown(self):
        self.addCleanup(self._restore_bus)
        super().tearDown()
        self.daemon.terminate()
        self.daemon.wait(timeout=10)
        # The next test must not find this daemon's name still on the bus.
        deadline = time.monotonic() + 10
        while self._secret_service_on_bus() and time.monotonic() < deadline:
            time.sleep(0.05)

    def _restore_bus(self):
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.shared_bus

    @staticmethod
    def _secret_service_on_bus():
        listed = subprocess.run(["busctl", "--user", "list", "--no-legend"], capture_output=True, text=True)
        return any(line.startswith("org.freedesktop.secrets ") for line in listed.stdout.splitlines())


class RecordingHandler:
    """The desktop's default application for some kinds of links or files, in the private data
    and config homes the application runs with: a script that records what it is given, so
    nothing ever reaches a real browser or viewer. kinds are MIME types, such as "text/plain",
    "inode/directory" or "x-scheme-handler/https"."""

    def __init__(self, home, kinds):
        self.log = Path(home, "launches.txt")
        script = Path(home, "record-launch")
        script.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{self.log}'\n")
        script.chmod(0o755)
        applications = Path(home, "data", "applications")
        applications.mkdir(parents=True, exist_ok=True)
        (applications / "e2e-recorder.desktop").write_text(
            f"[Desktop Entry]\nType=Application\nName=Recorder\nExec={script} %u\n"
            "MimeType=" + "".join(f"{kind};" for kind in kinds) + "\n")
        config = Path(home, "config")
        config.mkdir(parents=True, exist_ok=True)
        (config / "mimeapps.list").write_text(
            "[Default Applications]\n" + "".join(f"{kind}=e2e-recorder.desktop\n" for kind in kinds))

    def launches(self):
        """What the handler was given so far, a launch each, in order."""
        return self.log.read_text().splitlines() if self.log.exists() else []


def _frontend_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def _send(self, status, body, content_type="text/plain"):
            data = body.encode() if isinstance(body, str) else body
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            state["requests"].append(path)
            state.setdefault("request_headers", []).append((path, dict(self.headers)))
            # Answers a test adds for itself: path -> function(handler) that writes the response.
            route = state.get("frontend_routes", {}).get(path)
            if route is not None:
                return route(self)
            if path == "/":
                path = "/index.html"
            if path == "/next":
                # The next command a scenario should make, for scenarios driven step by step.
                with state["steps_lock"]:
                    if not state["steps"]:
                        return self._send(204, b"")
                    step = state["steps"].pop(0)
                return self._send(200, json.dumps(step), "application/json")
            if path == "/slow":
                # A document that takes its time, so a test can act while a load is pending.
                time.sleep(4)
                return self._send(200, "<!doctype html><title>slow</title>", "text/html; charset=utf-8")
            if path == "/params.json":
                return self._send(200, json.dumps(state.get("params", {})), "application/json")
            if path == "/scenario.js":
                file = FRONTEND / "scenarios" / f"{state['scenario']}.js"
            else:
                file = (FRONTEND / path.lstrip("/")).resolve()
                if FRONTEND not in file.parents:
                    return self._send(404, "not found")
            if not file.is_file():
                return self._send(404, "not found")
            kind = "text/html; charset=utf-8" if file.suffix == ".html" else "text/javascript; charset=utf-8"
            self._send(200, file.read_bytes(), kind)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            path = self.path.split("?", 1)[0]
            route = state.get("frontend_routes", {}).get(path)
            if route is not None:
                state["requests"].append(path)
                state.setdefault("request_headers", []).append((path, dict(self.headers)))
                return route(self)
            if self.path == "/result":
                message = json.loads(body)
                state["results"].put(message["name"], message.get("value"))
                return self._send(204, b"")
            self._send(404, "not found")

    return Handler


def _backend_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            state["backend_requests"].append(self.path)
            state.setdefault("backend_headers", []).append((self.path, dict(self.headers)))
            status, body = state["backend_routes"].get(self.path, (404, "{}"))
            # A slow backend: the answer comes only after this many seconds, if anyone still waits.
            delay = state.get("backend_delays", {}).get(self.path, 0)
            if delay:
                time.sleep(delay)
            data = body.encode()
            try:
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the client gave up waiting

    return Handler


class AppTestCase(unittest.TestCase):
    """Starts the servers and the application for each test with the scenario it names. Unless
    the test says tray_host = False, a system tray (tests/support/tray_watcher.c) runs on the bus
    before the application starts, as on a desktop with a panel, so closing the window hides it."""

    scenario = None
    extra_env = {}
    tray_host = True

    def setUp(self):
        if not APP:
            self.skipTest("TESSALUNE_APP is not set")
        self.results = Results()
        self.state = {
            "scenario": self.scenario,
            "results": self.results,
            "requests": [],
            "backend_requests": [],
            "backend_routes": {"/health": (200, '{"status":"ok"}')},
            "steps": [],
            "steps_lock": threading.Lock(),
        }
        # Each resource is released by a cleanup registered as soon as it is held, so a setUp
        # (here or in a subclass) that fails half-way leaves no port bound for the next test.
        # Cleanups run last in, first out: the app, the tray, the home, the servers (whichever
        # serve then: a test may replace one).
        self.frontend = self.backend = None
        self.addCleanup(self._close_servers)
        self.frontend = self._serve(3000, _frontend_handler(self.state))
        self.backend = self._serve(8080, _backend_handler(self.state))
        self.home = tempfile.mkdtemp(prefix="tessalune-e2e-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.app = None
        self.tray = None
        self.addCleanup(self.stop_tray)
        self.addCleanup(self.stop_app)
        if self.tray_host:
            self.start_tray()

    @staticmethod
    def _serve(port, handler):
        server = _Server(("127.0.0.1", port), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return server

    def serve_front_end(self):
        """The test front end on 127.0.0.1:3000 again, after a test took it down."""
        self.frontend = self._serve(3000, _frontend_handler(self.state))

    def _close_servers(self):
        for server in (self.frontend, self.backend):
            if server is not None:
                server.shutdown()
                server.server_close()

    def tearDown(self):
        self.stop_app()
        self.stop_tray()

    def start_app(self, scenario=None, env=None, args=(), program=APP):
        if scenario is not None:
            self.state["scenario"] = scenario
        environment = self.app_environment(env)
        self.stdout_path = os.path.join(self.home, "stdout.log")
        self.stderr_path = os.path.join(self.home, "stderr.log")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.app = subprocess.Popen(
                [program, *args], env=environment, stdout=out, stderr=err, stdin=subprocess.DEVNULL
            )
        return self.app

    def start_tray(self):
        """Starts the system tray and waits until it owns its name on the bus."""
        if not os.path.exists(TRAY_WATCHER):
            peer_missing(self, f"no tray watcher peer at {TRAY_WATCHER!r}")
        self.tray = subprocess.Popen([TRAY_WATCHER], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        line = self.tray.stdout.readline().strip()
        if line != "owned":
            raise AssertionError(f"the tray watcher did not start: {line!r}")

    def start_notification_server(self, capabilities=("body", "actions", "body-markup")):
        """Starts the desktop's notification server (tests/support/notification_server.c), which
        announces these capabilities, for the rest of the test."""
        if not os.path.exists(NOTIFICATION_SERVER):
            peer_missing(self, f"no notification server peer at {NOTIFICATION_SERVER!r}")
        server = NotificationServer(NOTIFICATION_SERVER, capabilities)
        self.addCleanup(server.stop)
        return server

    def stop_tray(self):
        """Ends the system tray; its name leaves the bus with it, as when a panel quits."""
        if self.tray is not None:
            self.tray.terminate()
            self.tray.wait(timeout=10)
            self.tray.stdout.close()
            self.tray = None

    def stop_app(self):
        if self.app is not None:
            end_process(self.app)
        self.app = None

    def log(self):
        """What the application has written to standard output so far."""
        return self.output()[0]

    def wait_for_log(self, text, what, count=1, timeout=60):
        """Waits until text stands count times in the log; fails with the log's end otherwise."""
        try:
            self.wait_for(lambda: self.log().count(text) >= count, timeout=timeout, what=what)
        except AssertionError:
            out, err = self.output()
            raise AssertionError(f"{what}: no {text!r}; app stdout:\n{out[-4000:]}\napp stderr:\n{err[-3000:]}") from None

    def output(self):
        with open(self.stdout_path, "rb") as out, open(self.stderr_path, "rb") as err:
            return out.read().decode(errors="replace"), err.read().decode(errors="replace")

    def result(self, name, timeout=30.0, index=0):
        try:
            return self.results.wait(name, timeout, index)
        except AssertionError:
            out, err = self.output() if self.app is not None else ("", "")
            raise AssertionError(
                f"no result {name!r}; app stdout:\n{out[-4000:]}\napp stderr:\n{err[-4000:]}"
            ) from None

    def step(self, name, cmd, args=None, timeout=30.0):
        """Has a step-driven scenario call cmd and returns its {ok, value} answer."""
        with self.state["steps_lock"]:
            self.state["steps"].append({"name": name, "cmd": cmd, "args": args or {}})
        return self.result(name, timeout)

    def app_environment(self, env=None):
        """The environment start_app gives the application, for launching further copies."""
        environment = dict(os.environ)
        for key in ("TESSALUNE_BACKEND_URL", "TESSALUNE_WS_URL"):
            environment.pop(key, None)
        environment.update(
            HOME=self.home,
            XDG_DATA_HOME=os.path.join(self.home, "data"),
            XDG_CONFIG_HOME=os.path.join(self.home, "config"),
            XDG_CACHE_HOME=os.path.join(self.home, "cache"),
            TESSALUNE_CONSOLE_TO_STDOUT="1",
        )
        environment.update(self.extra_env)
        environment.update(env or {})
        return environment

    def xwin(self, action, title="Tessalune", *extra):
        done = subprocess.run([XWIN, action, title, *map(str, extra)], capture_output=True, text=True, timeout=10)
        return done.returncode, done.stdout.strip()

    def wait_for(self, predicate, timeout=20.0, what="condition"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {what}")
