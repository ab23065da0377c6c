#!/usr/bin/env python3
"""Start-up benchmark: the app, the bare WebKitGTK floor and (where installed) Chromium's app
mode, side by side on one local page, interleaved run by run.

Pages (--page):
  chat      a static chat-like page (200 messages); the run ends at the page's `load` event
  converse  a real web chat client, converse.js (installed from the npm registry into a cache
            directory at run time), logging in to a private prosody server on 127.0.0.1; the run
            ends at the client's own `connected` event

For every run it measures, from the moment the program is started:
  request    the first HTTP request the page server sees
  load       the page's `load` event (the page reports it with a beacon)
  paint      (chat) the first time the page's header colour is on the screen (paintwatch)
  connected  (converse) the client's `connected` event (a beacon)
and, once the page has loaded (chat: 5 s) or connected (converse: 8 s) and the program idled,
  pss        the proportional set size of the whole process tree (smaps_rollup)
  cpu        the tree's CPU time over the next 5 s, as a share of one core.
It also takes a timeline of each run: the program's own steps (the app and the floor write them
with TESSALUNE_STARTUP_TRACE=1), each process the program starts (treewatch), the first request,
the load and the paint; it prints the median time of each step per subject.

One configuration per command: --lang (the programs' LANG) and --cache (fresh: new XDG
directories for every run, as at the first start after installing; warm: one set of XDG
directories per subject kept across its runs, after a warm-up run, as at every later start).
It runs its own Xvfb and D-Bus session unless --use-display is given.
"""

import argparse
import http.server
import mimetypes
import os
import pwd
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
MARK = "1177bb"  # the page header's colour; nothing else on screen has it
PORT = 3000  # the development front-end origin the app loads
CHAT_IDLE_SECONDS = 5.0
CONVERSE_IDLE_SECONDS = 8.0
CPU_SECONDS = 5.0
CONVERSE_VERSION = "14.0.0"
XMPP_USER, XMPP_PASSWORD = "bench", "bench-password"
FLOOR = "floor, compositing off"

PAGE_HEAD = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Tessalune</title>
<style>
body { margin: 0; font: 14px/1.4 sans-serif; background: #f4f5f7; color: #222; }
header { height: 56px; background: #%s; color: white; display: flex; align-items: center; padding: 0 16px; }
main { display: flex; }
nav { width: 220px; padding: 8px; background: #e8eaee; }
nav div { padding: 6px 8px; border-radius: 4px; }
section { flex: 1; padding: 8px 16px; }
.msg { display: flex; gap: 8px; margin: 6px 0; }
.avatar { width: 32px; height: 32px; border-radius: 16px; background: #c7cfdb; flex: none; }
.who { font-weight: 600; } .when { color: #888; font-size: 12px; margin-left: 6px; }
</style></head><body>
<header><strong>Tessalune</strong>&nbsp;&middot;&nbsp;#general</header>
<main><nav>%s</nav><section>
""" % (
    MARK,
    "".join(f"<div>#channel-{i}</div>" for i in range(12)),
)

PAGE_TAIL = """</section></main>
<script>
addEventListener("load", () => { new Image().src = "/mark/load?" + Date.now(); });
</script>
</body></html>
"""

WORDS = "the quick brown fox jumps over a lazy dog while seven encrypted keys rotate quietly".split()

# converse.js logs in at once and beacons its own "connected" event (a plugin of ours listens).
CONVERSE_PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Tessalune</title>
<link rel="stylesheet" href="/dist/converse.min.css">
<script type="module" src="/dist/converse.min.js"></script>
</head><body class="converse-fullscreen">
<script type="module">
addEventListener("load", () => { new Image().src = "/mark/load?" + Date.now(); });
converse.plugins.add("tessalune-bench", {
  initialize() {
    this._converse.api.listen.on("connected", () => { new Image().src = "/mark/connected?" + Date.now(); });
  },
});
converse.initialize({
  assets_path: "/dist/",
  view_mode: "fullscreen",
  websocket_url: "ws://127.0.0.1:%(port)d/xmpp-websocket",
  discover_connection_methods: false,
  jid: "%(user)s@localhost",
  password: "%(password)s",
  auto_login: true,
  whitelisted_plugins: ["tessalune-bench"],
  loglevel: "warn",
  play_sounds: false,
  show_controlbox_by_default: true,
});
</script>
</body></html>
"""


def chat_page():
    messages = []
    for i in range(200):
        text = " ".join(WORDS[(i * 7 + j) % len(WORDS)] for j in range(6 + i % 17))
        messages.append(
            f'<div class="msg"><div class="avatar"></div><div><span class="who">user{i % 9}</span>'
            f'<span class="when">{10 + i // 60}:{i % 60:02d}</span><div>{text}</div></div></div>'
        )
    return (PAGE_HEAD + "\n".join(messages) + PAGE_TAIL).encode()


class Marks:
    """The page server's view of a run: when the first request came, and each beacon."""

    def __init__(self):
        self.lock = threading.Condition()
        self.reset()

    def reset(self):
        with self.lock:
            self.first_request = None
            self.beacons = {}

    def request(self, path):
        with self.lock:
            now = time.monotonic()
            if self.first_request is None:
                self.first_request = now
            if path.startswith("/mark/"):
                name = path[len("/mark/") :].split("?", 1)[0]
                self.beacons.setdefault(name, now)
                self.lock.notify_all()

    def wait(self, name, timeout):
        deadline = time.monotonic() + timeout
        with self.lock:
            while name not in self.beacons and time.monotonic() < deadline:
                self.lock.wait(deadline - time.monotonic())
            return self.beacons.get(name)


def serve(marks, body, static_root=None):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            marks.request(self.path)
            path = self.path.split("?", 1)[0]
            if path.startswith("/mark/"):
                self.send_response(204)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if path in ("/", "/index.html"):
                self.answer(body, "text/html; charset=utf-8", "no-store")
                return
            if static_root is not None and path.startswith("/dist/"):
                file = (static_root / path[len("/dist/") :]).resolve()
                if file.is_relative_to(static_root) and file.is_file():
                    kind = mimetypes.guess_type(file.name)[0] or "application/octet-stream"
                    if kind == "application/wasm" or file.suffix == ".wasm":
                        kind = "application/wasm"
                    # Static files as a real deployment serves them: cacheable.
                    self.answer(file.read_bytes(), kind, "max-age=3600")
                    return
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def answer(self, data, kind, cache):
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Cache-Control", cache)
            self.end_headers()
            self.wfile.write(data)

    return serve_on_port(Handler)


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve_on_port(handler, wait=300):
    """Serves handler on the development front-end port, in a thread of its own, waiting while
    another program (a test run, say) holds the port."""
    deadline = time.monotonic() + wait
    while True:
        try:
            server = _Server(("127.0.0.1", PORT), handler)
            threading.Thread(target=server.serve_forever, daemon=True).start()
            return server
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(1)


# --- the real client: converse.js against prosody -------------------------------------------


def cache_home():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "tessalune-bench"


def install_converse():
    """converse.js from the npm registry, installed once into the benchmark's cache directory
    (never into the source tree); returns its dist directory."""
    prefix = cache_home() / f"converse.js-{CONVERSE_VERSION}"
    dist = prefix / "node_modules" / "converse.js" / "dist"
    if not (dist / "converse.min.js").is_file():
        print(f"installing converse.js {CONVERSE_VERSION} into {prefix} (npm install --prefix)", flush=True)
        prefix.mkdir(parents=True, exist_ok=True)
        subprocess.run(
            ["npm", "install", "--prefix", str(prefix), "--no-save", "--ignore-scripts", "--no-audit", "--no-fund",
             f"converse.js@{CONVERSE_VERSION}"],
            check=True,
        )
    return dist.resolve()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Prosody:
    """A private prosody on 127.0.0.1: its own configuration and data in a temporary directory,
    WebSocket on a free port, one test account. Run as the prosody user when started as root."""

    def __init__(self):
        # A directory of its own (not under the benchmark's private one), which the prosody user
        # can reach.
        self.dir = Path(tempfile.mkdtemp(prefix="tessalune-prosody-"))
        self.http_port, self.c2s_port = free_port(), free_port()
        (self.dir / "data").mkdir()
        (self.dir / "certs").mkdir()
        self.config = self.dir / "prosody.cfg.lua"
        self.config.write_text(
            f"""
pidfile = "{self.dir}/prosody.pid"
data_path = "{self.dir}/data"
certificates = "{self.dir}/certs"
interfaces = {{ "127.0.0.1" }}
local_interfaces = {{ "127.0.0.1" }}
c2s_ports = {{ {self.c2s_port} }}
c2s_interfaces = {{ "127.0.0.1" }}
s2s_ports = {{}}
http_ports = {{ {self.http_port} }}
http_interfaces = {{ "127.0.0.1" }}
https_ports = {{}}
modules_enabled = {{ "roster"; "saslauth"; "disco"; "ping"; "posix"; "http"; "websocket" }}
modules_disabled = {{ "s2s" }}
c2s_require_encryption = false
allow_unencrypted_plain_auth = true
consider_websocket_secure = true
cross_domain_websocket = true
authentication = "internal_plain"
storage = "internal"
log = {{ error = "{self.dir}/error.log" }}
VirtualHost "localhost"
"""
        )
        self.prefix = []
        if os.geteuid() == 0:
            user = pwd.getpwnam("prosody")
            for path in (self.dir, *self.dir.rglob("*")):
                os.chown(path, user.pw_uid, user.pw_gid)
            os.chmod(self.dir, 0o755)
            self.prefix = ["runuser", "-u", "prosody", "--"]
        registered = subprocess.run(
            [*self.prefix, "prosodyctl", "--config", str(self.config), "register", XMPP_USER, "localhost", XMPP_PASSWORD],
            capture_output=True, text=True,
        )
        if registered.returncode != 0:
            shutil.rmtree(self.dir, ignore_errors=True)
            raise RuntimeError("prosodyctl register failed: " + registered.stdout + registered.stderr)
        self.process = subprocess.Popen(
            [*self.prefix, "prosody", "--config", str(self.config), "-F"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.http_port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise RuntimeError("prosody did not start; see " + str(self.dir / "error.log"))
                time.sleep(0.1)

    def stop(self):
        stop_tree(self.process)
        shutil.rmtree(self.dir, ignore_errors=True)


# --- the process tree -----------------------------------------------------------------------


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name; None once the process is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None


def children_map():
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit() and (fields := stat_fields(entry)) is not None:
            children.setdefault(int(fields[1]), []).append(int(entry))
    return children


def tree(pid):
    children = children_map()
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def pss_by_process(pid):
    """[(command name, PSS in KiB)] for every process of the tree."""
    found = []
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        found.append((name, int(line.split()[1])))
        except OSError:
            pass
    return found


def tree_pss_kib(pid):
    return sum(kib for _, kib in pss_by_process(pid))


def tree_cpu_seconds(pid, only=None):
    """CPU time of the tree's processes (of those with this name only)."""
    ticks = 0
    for p in tree(pid):
        if only is not None:
            try:
                with open(f"/proc/{p}/comm") as f:
                    if f.read().strip() != only:
                        continue
            except OSError:
                continue
        if (fields := stat_fields(p)) is not None:
            ticks += int(fields[11]) + int(fields[12])
    return ticks / os.sysconf("SC_CLK_TCK")


def stop_tree(process):
    pids = tree(process.pid)
    for p in pids:
        try:
            os.kill(p, signal.SIGTERM)
        except ProcessLookupError:
            pass
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    deadline = time.monotonic() + 10
    for p in pids:
        while Path(f"/proc/{p}").exists() and time.monotonic() < deadline:
            time.sleep(0.02)
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass


# --- one run --------------------------------------------------------------------------------

# Names the kernel gives the processes (15 characters), as the timeline shows them.
PROCESS_NAMES = {
    "WebKitWebProces": "web process",
    "WebKitNetworkPr": "network process",
    "WebKitGPUProces": "GPU process",
}


def timeline_of(start, trace_text, tree_text, marks_seen):
    """[(step, ms since start, UI-thread CPU ms or None)] of one run, from the program's trace
    lines, the process watcher's lines and the page server's marks."""
    steps = []
    for line in trace_text.splitlines():
        parts = line.split(" ", 3)
        if len(parts) == 4 and parts[0] == "tessalune-startup":
            steps.append((parts[3], (float(parts[1]) - start) * 1000, float(parts[2]) * 1000))
    # Each process the program started, by the name it ended with (a child first bears its
    # parent's name, until its exec), at the time it was first seen.
    first_seen, final_name, root = {}, {}, None
    for line in tree_text.splitlines():
        parts = line.split(" ", 3)
        if len(parts) != 4:
            continue
        seconds, pid, name = float(parts[0]), parts[1], parts[3]
        if root is None:
            root = pid
        if pid == root:
            continue
        first_seen.setdefault(pid, seconds)
        final_name[pid] = name
    counts = {}
    for pid, seconds in sorted(first_seen.items(), key=lambda item: item[1]):
        label = PROCESS_NAMES.get(final_name[pid], final_name[pid])
        counts[label] = counts.get(label, 0) + 1
        steps.append((f"{label} started" + (f" #{counts[label]}" if counts[label] > 1 else ""), (seconds - start) * 1000, None))
    for name, at in marks_seen.items():
        steps.append((name, (at - start) * 1000, None))
    steps.sort(key=lambda step: step[1])
    # The same step twice (a second load's lines): the first one counts.
    seen, unique = set(), []
    for step in steps:
        if step[0] not in seen:
            seen.add(step[0])
            unique.append(step)
    return unique


def run_once(subject, marks, args, home, idle_seconds, end_mark, by_process=False):
    marks.reset()
    env = dict(os.environ)
    for name in ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_CTYPE"):
        env.pop(name, None)
    env.update(
        HOME=home,
        XDG_CONFIG_HOME=f"{home}/config",
        XDG_DATA_HOME=f"{home}/data",
        XDG_CACHE_HOME=f"{home}/cache",
        LANG=args.lang,
        TESSALUNE_STARTUP_TRACE="1",
    )
    env.update(subject.get("env", {}))
    logs = Path(tempfile.mkdtemp(prefix="logs-", dir=args.workdir))
    watcher = None
    if end_mark == "load":
        watcher = subprocess.Popen([args.paintwatch, MARK, "60"], stdout=subprocess.PIPE, text=True)
        assert watcher.stdout.readline().strip() == "ready"
    stderr_file = open(logs / "stderr", "w+")
    tree_file = open(logs / "tree", "w+")
    start = time.monotonic()
    process = subprocess.Popen(
        subject["argv"](home), env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr_file
    )
    treewatch = subprocess.Popen([args.treewatch, str(process.pid), "60"], stdin=subprocess.PIPE, stdout=tree_file)
    try:
        ended = marks.wait(end_mark, 60)
        # The work done up to the end, which other programs on the machine change less than
        # the time it took: the tree's CPU time and the web process's.
        work = tree_cpu_seconds(process.pid) * 1000
        web_work = tree_cpu_seconds(process.pid, "WebKitWebProces") * 1000
        painted = None
        if watcher is not None:
            painted = watcher.stdout.readline().strip()
            watcher.wait(timeout=60)
        if ended is None or (watcher is not None and not painted):
            stderr_file.seek(0)
            tail = "".join(line for line in stderr_file.readlines()[-20:] if not line.startswith("tessalune-startup"))
            raise RuntimeError(f"{subject['name']}: no {end_mark} or no paint within 60 s (beacons: {sorted(marks.beacons)})\n{tail}")
        treewatch.stdin.close()
        treewatch.wait(timeout=10)
        time.sleep(max(0.0, ended + idle_seconds - time.monotonic()))
        pss = tree_pss_kib(process.pid)
        if by_process:
            parts = ", ".join(f"{name} {kib / 1024:.1f}" for name, kib in sorted(pss_by_process(process.pid)))
            print(f"  {subject['name']}: PSS by process (MiB): {parts}", flush=True)
        cpu_seconds = 0 if args.quick else CPU_SECONDS
        cpu_before = tree_cpu_seconds(process.pid)
        time.sleep(cpu_seconds)
        cpu = (tree_cpu_seconds(process.pid) - cpu_before) / cpu_seconds if cpu_seconds else 0.0
        figures = {"request": (marks.first_request - start) * 1000, "load": (marks.beacons["load"] - start) * 1000}
        if painted:
            figures["paint"] = (float(painted) - start) * 1000
        if end_mark != "load":
            figures[end_mark] = (ended - start) * 1000
        figures["work"] = work
        figures["web work"] = web_work
        figures["pss"] = pss / 1024
        figures["cpu"] = cpu * 100
        stderr_file.flush()
        stderr_file.seek(0)
        tree_file.flush()
        tree_file.seek(0)
        seen = {"first request": marks.first_request, **{k: v for k, v in marks.beacons.items()}}
        if painted:
            seen["paint"] = float(painted)
        return figures, timeline_of(start, stderr_file.read(), tree_file.read(), seen)
    finally:
        if watcher is not None and watcher.poll() is None:
            watcher.kill()
        if treewatch.poll() is None:
            treewatch.kill()
        stop_tree(process)
        stderr_file.close()
        tree_file.close()
        shutil.rmtree(logs, ignore_errors=True)


def subjects(args):
    url = f"http://localhost:{PORT}/"
    found = [
        {"name": FLOOR, "argv": lambda home: [args.floor, url, "--no-compositing"]},
        {"name": "app", "argv": lambda home: [args.app]},
    ]
    extra = [
        {"name": "floor", "argv": lambda home: [args.floor, url]},
        {"name": "app, compositing forced on", "argv": lambda home: [args.app], "env": {"TESSALUNE_COMPOSITING": "on"}},
    ]
    chromium = args.chromium or shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium and not args.no_chromium:
        found.append(
            {
                "name": "chromium --app",
                "argv": lambda home: [
                    chromium,
                    f"--app={url}",
                    f"--user-data-dir={home}/chromium",
                    "--no-first-run",
                    "--no-default-browser-check",
                    "--disable-sync",
                    "--password-store=basic",
                    "--window-size=1200,800",
                    "--window-position=40,0",
                    *(["--no-sandbox"] if os.geteuid() == 0 else []),
                ],
            }
        )
    if args.only:
        found = [s for s in found + extra if s["name"] in args.only]
    for variant in args.variant or []:
        name, _, rest = variant.partition("=")
        path, *settings = rest.split()
        found.append({"name": name, "argv": lambda home, path=path: [path],
                      "env": dict(setting.split("=", 1) for setting in settings)})
    return found


# --- prerequisites ----------------------------------------------------------------------------


def missing_prerequisites(args):
    """What this configuration needs and the machine lacks, each with how to get it."""
    missing = []
    for flag, path in (("--app", args.app), ("--floor", args.floor), ("--paintwatch", args.paintwatch),
                       ("--treewatch", args.treewatch)):
        if not path or not os.access(path, os.X_OK):
            missing.append(f"{flag} {path or '(not given)'}: not an executable; "
                           "build it: cmake --build build --target tessalune-desktop floor paintwatch treewatch")
    if not args.use_display:
        for tool, package in (("Xvfb", "xvfb"), ("dbus-run-session", "dbus")):
            if shutil.which(tool) is None:
                missing.append(f"{tool}: apt-get install {package}")
    wanted = args.lang.lower().replace("utf-8", "utf8")
    if wanted not in ("c.utf8", "c", "posix"):
        found = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.lower().split()
        if wanted not in found:
            missing.append(f"the locale {args.lang}: apt-get install locales, uncomment it in /etc/locale.gen, "
                           "run locale-gen")
        language = args.lang.split(".", 1)[0]
        if not any(Path(d, f"{language}.dic").is_file() for d in ("/usr/share/hunspell", "/usr/share/myspell")):
            package = "hunspell-" + language.lower().replace("_", "-")
            missing.append(f"the {language} spelling dictionary: apt-get install {package}")
    if args.page == "converse":
        for tool, package in (("prosody", "prosody"), ("prosodyctl", "prosody"), ("npm", "npm")):
            if shutil.which(tool) is None:
                missing.append(f"{tool}: apt-get install {package}")
    return missing


# --- report ---------------------------------------------------------------------------------


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def report(args, results, timelines, load_before, load_after):
    names = list(results)
    keys = [k for k in ("request", "load", "paint", "connected", "work", "web work", "pss", "cpu")
            if all(k in r for runs in results.values() for r in runs)]
    units = {"request": "ms", "load": "ms", "paint": "ms", "connected": "ms", "work": "ms", "web work": "ms",
             "pss": "MiB", "cpu": "%"}
    medians = {name: {k: statistics.median(r[k] for r in runs) for k in keys} for name, runs in results.items()}
    print(f"\nmedians of {args.runs} interleaved runs")
    print(f"{'subject':<28}" + "".join(f"{k + ' (' + units[k] + ')':>16}" for k in keys))
    for name, m in medians.items():
        print(f"{name:<28}" + "".join(f"{m[k]:16.1f}" for k in keys))

    def pairs(name, reference, key):
        return [a[key] - b[key] if key == "request" else a[key] / b[key]
                for a, b in zip(results[name], results[reference]) if b[key]]

    # The figures against the floor, run by run: the request as a difference, the rest as ratios.
    print(f"\nagainst the floor, run by run (median, and range of the {args.runs} pairs)")
    for reference in (FLOOR, "chromium --app"):
        if reference not in results:
            continue
        for name in names:
            if name == reference:
                continue
            cells = []
            for k in keys:
                if k == "cpu":
                    continue
                values = pairs(name, reference, k)
                if not values:
                    continue
                if k == "request":
                    cells.append(f"request {statistics.median(values):+.0f} ms [{min(values):+.0f}..{max(values):+.0f}]")
                else:
                    cells.append(f"{k} {statistics.median(values):.2f}x [{min(values):.2f}..{max(values):.2f}]")
            print(f"  {name} vs {reference}: " + ", ".join(cells))

    # The timeline: each step's median time from start, in order, subjects side by side, with the
    # median CPU time the program's UI thread had used by then where the program wrote the step.
    steps, work = {}, {}
    for name in names:
        runs = timelines[name]
        counts, cpu = {}, {}
        for run in runs:
            for step, ms, cpu_ms in run:
                counts.setdefault(step, []).append(ms)
                if cpu_ms is not None:
                    cpu.setdefault(step, []).append(cpu_ms)
        # A step seen in at least half the runs is shown.
        steps[name] = {step: statistics.median(v) for step, v in counts.items() if len(v) * 2 >= len(runs)}
        work[name] = {step: statistics.median(v) for step, v in cpu.items()}

    def cell(name, step):
        if step not in steps[name]:
            return ""
        text = f"{steps[name][step]:.0f}"
        return text + (f" ({work[name][step]:.0f})" if step in work[name] else "")

    timeline_subjects = [n for n in names if not n.startswith("chromium")] or names
    order = sorted({s for n in timeline_subjects for s in steps[n]},
                   key=lambda s: min(steps[n].get(s, 1e12) for n in timeline_subjects))
    print("\ntimeline (median ms from start; in brackets, the UI thread's CPU ms by then)")
    print("| step | " + " | ".join(timeline_subjects) + " |")
    print("|---|" + "---|" * len(timeline_subjects))
    for step in order:
        print(f"| {step} | " + " | ".join(cell(n, step) for n in timeline_subjects) + " |")

    # The compact table for bench/README.md.
    config = f"LANG={args.lang}, {args.cache} cache, page {args.page}, {args.runs} rounds"
    print(f"\ntable ({config}; load average {load_before} before, {load_after} after)")
    header = ["subject"] + [f"{k} ({units[k]})" for k in keys]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for name in names:
        cells = []
        for k in keys:
            cell = f"{medians[name][k]:.0f}" if k != "cpu" else f"{medians[name][k]:.1f}"
            if name != FLOOR and FLOOR in results and k not in ("cpu",):
                values = pairs(name, FLOOR, k)
                if values:
                    cell += f" ({statistics.median(values):+.0f})" if k == "request" else f" ({statistics.median(values):.2f}x)"
            cells.append(cell)
        print(f"| {name} | " + " | ".join(cells) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    build = ROOT / "build"
    parser.add_argument("--app", default=str(build / "src" / "tessalune-desktop"))
    parser.add_argument("--floor", default=str(build / "bench" / "startup" / "floor"))
    parser.add_argument("--paintwatch", default=str(build / "bench" / "startup" / "paintwatch"))
    parser.add_argument("--treewatch", help="default: beside --paintwatch")
    parser.add_argument("--chromium")
    parser.add_argument("--no-chromium", action="store_true")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--lang", default="C.UTF-8", help="the programs' LANG (C.UTF-8, en_US.UTF-8, ...)")
    parser.add_argument("--cache", choices=("fresh", "warm"), default="warm")
    parser.add_argument("--page", choices=("chat", "converse"), default="chat")
    parser.add_argument("--only", action="append", help="run only this subject (repeatable); also 'floor' "
                        "(WebKit's defaults) and 'app, compositing forced on'")
    parser.add_argument("--use-display", action="store_true", help="use $DISPLAY and the session bus as they are")
    parser.add_argument("--pss-by-process", action="store_true", help="also print each process's PSS in every run")
    parser.add_argument("--timelines", action="store_true", help="also print every run's timeline")
    parser.add_argument("--variant", action="append", metavar="NAME=PATH [VAR=VALUE ...]",
                        help="another build of the app as a subject of its own, with these environment variables "
                        "(repeatable), to compare changes")
    parser.add_argument("--quick", action="store_true",
                        help="timings only: PSS 1 s after the end and no CPU figure (for comparing changes)")
    args = parser.parse_args()
    args.treewatch = args.treewatch or str(Path(args.paintwatch).parent / "treewatch")

    missing = missing_prerequisites(args)
    if missing:
        print("missing for this configuration:\n  " + "\n  ".join(missing), file=sys.stderr)
        sys.exit(2)

    if not args.use_display:
        wrapper = ROOT / "tests" / "support" / "with_display.sh"
        # The wrapper asks Mesa for software GL outright; the benchmark lets each program find
        # out for itself, as on a user's machine without a GPU.
        command = ["env", "-u", "LIBGL_ALWAYS_SOFTWARE", "-u", "NO_AT_BRIDGE", sys.executable, str(Path(__file__).resolve()),
                   *sys.argv[1:], "--use-display"]
        os.execvp(str(wrapper), [str(wrapper), *command])

    os.environ.pop("LIBGL_ALWAYS_SOFTWARE", None)
    os.environ.pop("NO_AT_BRIDGE", None)
    load_before = load_average()
    args.workdir = tempfile.mkdtemp(prefix="tessalune-startup-")
    marks = Marks()
    prosody = None
    if args.page == "converse":
        dist = install_converse()
        prosody = Prosody()
        body = (CONVERSE_PAGE % {"port": prosody.http_port, "user": XMPP_USER, "password": XMPP_PASSWORD}).encode()
        server = serve(marks, body, dist)
        end_mark, idle = "connected", CONVERSE_IDLE_SECONDS
    else:
        server = serve(marks, chat_page())
        end_mark, idle = "load", CHAT_IDLE_SECONDS
    if args.quick:
        idle = 1.0
    chosen = subjects(args)
    results = {s["name"]: [] for s in chosen}
    timelines = {s["name"]: [] for s in chosen}
    homes = {s["name"]: tempfile.mkdtemp(prefix="home-", dir=args.workdir) for s in chosen}
    print(f"LANG={args.lang}, {args.cache} cache, page {args.page}; load average {load_before}", flush=True)
    try:
        # One warm-up round, so the file cache is the same for everyone (and a warm cache is warm).
        for subject in chosen:
            run_once(subject, marks, args, homes[subject["name"]], idle, end_mark)
        for round_ in range(args.runs):
            for subject in chosen:
                if args.cache == "fresh":
                    home = tempfile.mkdtemp(prefix="home-", dir=args.workdir)
                else:
                    home = homes[subject["name"]]
                try:
                    figures, timeline = run_once(subject, marks, args, home, idle, end_mark, args.pss_by_process)
                finally:
                    if args.cache == "fresh":
                        shutil.rmtree(home, ignore_errors=True)
                results[subject["name"]].append(figures)
                timelines[subject["name"]].append(timeline)
                print(
                    f"round {round_ + 1} {subject['name']:<28} "
                    + " ".join(f"{k} {v:8.1f}" for k, v in figures.items()) + f"  (load {load_average()})",
                    flush=True,
                )
                if args.timelines:
                    print("   " + ", ".join(f"{step} {ms:.0f}" for step, ms, _ in timeline), flush=True)
    finally:
        server.shutdown()
        if prosody is not None:
            prosody.stop()
        shutil.rmtree(args.workdir, ignore_errors=True)
    report(args, results, timelines, load_before, load_average())


if __name__ == "__main__":
    main()
