#!/usr/bin/env python3
"""Start-up benchmark: the app, the bare WebKitGTK floor and (where installed) Chromium's app
mode, side by side on one local chat-like page, interleaved run by run.

For every run it measures, from the moment the program is started:
  request  the first HTTP request the page server sees
  load     the page's `load` event (the page reports it with a beacon)
  paint    the first time the page's header colour is on the screen (bench/startup/paintwatch)
and, once the page has loaded and the program has been idle for 5 s,
  pss      the proportional set size of the whole process tree (smaps_rollup)
  cpu      the tree's CPU time over the next 5 s, as a share of one core.

It prints each subject's medians and the ratios to the floor (compositing off) and to Chromium.
Usage: bench/startup/run.py --app build/src/tessalune-desktop --floor build/bench/startup/floor
                            --paintwatch build/bench/startup/paintwatch [--runs 5]
It runs its own Xvfb and D-Bus session unless --use-display is given.
"""

import argparse
import http.server
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

MARK = "1177bb"  # the page header's colour; nothing else on screen has it
PORT = 3000  # the development front-end origin the app loads
IDLE_SECONDS = 5.0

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


def page():
    messages = []
    for i in range(200):
        text = " ".join(WORDS[(i * 7 + j) % len(WORDS)] for j in range(6 + i % 17))
        messages.append(
            f'<div class="msg"><div class="avatar"></div><div><span class="who">user{i % 9}</span>'
            f'<span class="when">{10 + i // 60}:{i % 60:02d}</span><div>{text}</div></div></div>'
        )
    return (PAGE_HEAD + "\n".join(messages) + PAGE_TAIL).encode()


class Marks:
    def __init__(self):
        self.lock = threading.Condition()
        self.reset()

    def reset(self):
        with self.lock:
            self.first_request = None
            self.load = None

    def request(self, path):
        with self.lock:
            now = time.monotonic()
            if self.first_request is None:
                self.first_request = now
            if path.startswith("/mark/load") and self.load is None:
                self.load = now
                self.lock.notify_all()

    def wait_load(self, timeout):
        deadline = time.monotonic() + timeout
        with self.lock:
            while self.load is None and time.monotonic() < deadline:
                self.lock.wait(deadline - time.monotonic())
            return self.load


def serve(marks, body):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            marks.request(self.path)
            if self.path.startswith("/mark/"):
                self.send_response(204)
                self.end_headers()
                return
            if self.path not in ("/", "/index.html"):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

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


def tree_cpu_seconds(pid):
    ticks = 0
    for p in tree(pid):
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


def run_once(subject, marks, paintwatch, workdir, by_process=False):
    marks.reset()
    home = tempfile.mkdtemp(prefix="startup-", dir=workdir)
    env = dict(os.environ)
    env.update(
        HOME=home,
        XDG_CONFIG_HOME=f"{home}/config",
        XDG_DATA_HOME=f"{home}/data",
        XDG_CACHE_HOME=f"{home}/cache",
    )
    env.update(subject.get("env", {}))
    watcher = subprocess.Popen([paintwatch, MARK, "30"], stdout=subprocess.PIPE, text=True)
    assert watcher.stdout.readline().strip() == "ready"
    start = time.monotonic()
    process = subprocess.Popen(
        subject["argv"](home), env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    )
    try:
        loaded = marks.wait_load(30)
        painted = watcher.stdout.readline().strip()
        watcher.wait(timeout=30)
        if loaded is None or not painted:
            raise RuntimeError(f"{subject['name']}: no load or no paint within 30 s")
        time.sleep(max(0.0, loaded + IDLE_SECONDS - time.monotonic()))
        pss = tree_pss_kib(process.pid)
        if by_process:
            parts = ", ".join(f"{name} {kib / 1024:.1f}" for name, kib in sorted(pss_by_process(process.pid)))
            print(f"  {subject['name']}: PSS by process (MiB): {parts}", flush=True)
        cpu_before = tree_cpu_seconds(process.pid)
        time.sleep(IDLE_SECONDS)
        cpu = (tree_cpu_seconds(process.pid) - cpu_before) / IDLE_SECONDS
        return {
            "request": (marks.first_request - start) * 1000,
            "load": (loaded - start) * 1000,
            "paint": (float(painted) - start) * 1000,
            "pss": pss / 1024,
            "cpu": cpu * 100,
        }
    finally:
        if watcher.poll() is None:
            watcher.kill()
        stop_tree(process)
        shutil.rmtree(home, ignore_errors=True)


def subjects(args):
    url = f"http://localhost:{PORT}/"
    found = [
        {"name": "floor", "argv": lambda home: [args.floor, url]},
        {"name": "floor, compositing off", "argv": lambda home: [args.floor, url, "--no-compositing"]},
        {"name": "app", "argv": lambda home: [args.app]},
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
        found = [s for s in found if s["name"] in args.only]
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--app", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--paintwatch", required=True)
    parser.add_argument("--chromium")
    parser.add_argument("--no-chromium", action="store_true")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--only", action="append", help="run only this subject (repeatable)")
    parser.add_argument("--use-display", action="store_true", help="use $DISPLAY and the session bus as they are")
    parser.add_argument("--pss-by-process", action="store_true", help="also print each process's PSS in every run")
    args = parser.parse_args()

    if not args.use_display:
        here = Path(__file__).resolve()
        wrapper = here.parent.parent.parent / "tests" / "support" / "with_display.sh"
        # The wrapper asks Mesa for software GL outright; the benchmark lets each program find
        # out for itself, as on a user's machine without a GPU.
        command = ["env", "-u", "LIBGL_ALWAYS_SOFTWARE", "-u", "NO_AT_BRIDGE", sys.executable, str(here), *sys.argv[1:], "--use-display"]
        os.execvp(str(wrapper), [str(wrapper), *command])

    os.environ.pop("LIBGL_ALWAYS_SOFTWARE", None)
    os.environ.pop("NO_AT_BRIDGE", None)
    marks = Marks()
    server = serve(marks, page())
    workdir = tempfile.mkdtemp(prefix="tessalune-startup-")
    chosen = subjects(args)
    results = {s["name"]: [] for s in chosen}
    try:
        # One warm-up round, so the file cache is the same for everyone.
        for subject in chosen:
            run_once(subject, marks, args.paintwatch, workdir)
        for round_ in range(args.runs):
            for subject in chosen:
                figures = run_once(subject, marks, args.paintwatch, workdir, args.pss_by_process)
                results[subject["name"]].append(figures)
                print(
                    f"round {round_ + 1} {subject['name']:<28} "
                    + " ".join(f"{k} {v:8.1f}" for k, v in figures.items()),
                    flush=True,
                )
    finally:
        server.shutdown()
        shutil.rmtree(workdir, ignore_errors=True)

    keys = ("request", "load", "paint", "pss", "cpu")
    units = {"request": "ms", "load": "ms", "paint": "ms", "pss": "MiB", "cpu": "%"}
    medians = {name: {k: statistics.median(r[k] for r in runs) for k in keys} for name, runs in results.items()}
    print(f"\nmedians of {args.runs} interleaved runs")
    print(f"{'subject':<28}" + "".join(f"{k + ' (' + units[k] + ')':>16}" for k in keys))
    for name, m in medians.items():
        print(f"{name:<28}" + "".join(f"{m[k]:16.1f}" for k in keys))

    def ratios(reference):
        if reference not in medians:
            return
        print(f"\nratios to {reference}")
        for name, m in medians.items():
            if name == reference:
                continue
            print(f"{name:<28}" + "".join(f"{m[k] / medians[reference][k]:16.2f}" if medians[reference][k] else f"{'-':>16}" for k in keys))

    ratios("floor, compositing off")
    ratios("chromium --app")


if __name__ == "__main__":
    main()
