#!/usr/bin/env python3
"""Channel benchmark, through the real window: the app loads bench/ipc/page.html as its front
end (the development origin, http://localhost:3000) with the benchmark hook on, and the page
measures
  - one command's round trip through the whole gate (page API -> isolation frame -> AES-GCM ->
    native -> reply) against a bare script-message round trip in the same window;
  - calls per second with 1 and with 100 calls in flight, for both;
  - 1000 events emitted by native code: time until all have arrived, and whether in order;
  - read_dropped_file of a 64 MiB file against the page's own fetch of the same file from this
    server plus its conversion to a byte array, while this script samples the memory (PSS) of
    the app's whole process tree.
Usage: bench/ipc/run.py --app build/src/tessalune-desktop [--calls 3000] [--file-mib 64]
It runs its own Xvfb and D-Bus session unless --use-display is given. Needs a development
build (the hook is compiled out of release builds).
"""

import argparse
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "startup"))
from run import serve_on_port, stop_tree, tree_pss_kib  # noqa: E402  (the start-up bench's page server and process-tree helpers)

PORT = 3000


class State:
    def __init__(self):
        self.results = {}
        self.phase = "start"
        self.peaks = {}
        self.cond = threading.Condition()

    def put(self, name, value):
        with self.cond:
            self.results[name] = value
            self.cond.notify_all()

    def wait(self, name, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while name not in self.results and "error" not in self.results:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return False
                self.cond.wait(remaining)
            return name in self.results


def serve(state, page, file_path, calls):
    script_start = page.index("<script>") + len("<script>")
    script_end = page.index("</script>")
    # The page's script goes out as a file of its own, as a front end's would.
    html = (page[: script_start - len("<script>")] + '<script src="/page.js"></script>' + page[script_end + len("</script>") :]).encode()
    query = json.dumps(f"calls={calls}&file={file_path or ''}")
    script = (f"const params = new URLSearchParams({query});\n" + page[script_start:script_end]).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def send(self, status, body=b"", content_type="text/plain"):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            path = self.path.split("?")[0]
            if path in ("/", "/index.html"):
                self.send(200, html, "text/html; charset=utf-8")
            elif path == "/page.js":
                self.send(200, script, "text/javascript")
            elif path == "/file" and file_path:
                size = os.path.getsize(file_path)
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(size))
                self.end_headers()
                with open(file_path, "rb") as f:
                    shutil.copyfileobj(f, self.wfile, 1 << 20)
            else:
                self.send(404)

        def do_POST(self):
            body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
            if self.path == "/result":
                state.put(body["name"], body["value"])
            elif self.path == "/phase":
                with state.cond:
                    state.phase = body["name"]
            self.send(204)

    return serve_on_port(Handler)


def sample_memory(state, pid, stop):
    while not stop.is_set():
        pss = tree_pss_kib(pid) / 1024
        with state.cond:
            phase = state.phase
            state.peaks[phase] = max(state.peaks.get(phase, 0), pss)
        stop.wait(0.05)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--app", required=True)
    parser.add_argument("--calls", type=int, default=3000)
    parser.add_argument("--file-mib", type=int, default=64)
    parser.add_argument("--use-display", action="store_true")
    args = parser.parse_args()

    if not args.use_display:
        wrapper = HERE.parent.parent / "tests" / "support" / "with_display.sh"
        os.execvp(str(wrapper), [str(wrapper), sys.executable, str(Path(__file__).resolve()), *sys.argv[1:], "--use-display"])

    work = tempfile.mkdtemp(prefix="tessalune-ipc-")
    file_path = None
    if args.file_mib:
        # In Downloads (HOME is the work directory): read_dropped_file reads only the read scope
        # and what the user chose in a dialog.
        os.makedirs(os.path.join(work, "Downloads"))
        file_path = os.path.join(work, "Downloads", "payload.bin")
        with open(file_path, "wb") as f:
            for _ in range(args.file_mib):
                f.write(os.urandom(1 << 20))
    state = State()
    server = serve(state, (HERE / "page.html").read_text(), file_path, args.calls)
    env = dict(os.environ)
    env.update(
        HOME=work,
        XDG_CONFIG_HOME=f"{work}/config",
        XDG_DATA_HOME=f"{work}/data",
        XDG_CACHE_HOME=f"{work}/cache",
        TESSALUNE_BENCH_HOOK="1",
    )
    log = open(os.path.join(work, "app.log"), "wb")
    app = subprocess.Popen([args.app], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    stop = threading.Event()
    sampler = threading.Thread(target=sample_memory, args=(state, app.pid, stop), daemon=True)
    sampler.start()
    try:
        finished = state.wait("done", 600)
    finally:
        stop.set()
        sampler.join()
        stop_tree(app)
        server.shutdown()
        log.close()
    r = state.results
    if "error" in r or not finished:
        print("the benchmark page failed:", r.get("error", "no answer within 600 s"))
        print(Path(work, "app.log").read_text(errors="replace")[-3000:])
        shutil.rmtree(work, ignore_errors=True)
        sys.exit(1)
    shutil.rmtree(work, ignore_errors=True)

    def line(what, figure, goal=""):
        print(f"{what:<58}{figure:>22}   {goal}")

    print(f"\nchannel benchmark ({args.calls} sequential calls, {10 * args.calls} with 100 in flight)")
    line("round trip, full gate", f"{r['gate_round_trip_us']:.0f} us")
    line("round trip, bare script message", f"{r['bare_round_trip_us']:.0f} us")
    line("  ratio", f"{r['gate_round_trip_us'] / r['bare_round_trip_us']:.2f} x", "goal <= 2 x")
    line("calls/s, 1 in flight, full gate", f"{r['gate_calls_per_s_1']:.0f}", "goal >= 2000")
    line("calls/s, 1 in flight, bare", f"{r['bare_calls_per_s_1']:.0f}")
    line("calls/s, 100 in flight, full gate", f"{r['gate_calls_per_s_100']:.0f}", "goal >= 10000")
    line("calls/s, 100 in flight, bare", f"{r['bare_calls_per_s_100']:.0f}")
    events = r.get("events_ms")
    line("1000 events, until the last arrived", "not all arrived" if events is None else f"{events:.0f} ms", "goal <= 1000 ms, in order")
    line("  in order", str(r.get("events_in_order")))
    if file_path:
        idle = state.peaks.get("idle", 0)
        line(f"read_dropped_file {args.file_mib} MiB", f"{r['read_dropped_file_ms']:.0f} ms")
        line(f"page's own fetch + Uint8Array {args.file_mib} MiB", f"{r['fetch_ms']:.0f} ms")
        line("  ratio", f"{r['read_dropped_file_ms'] / r['fetch_ms']:.2f} x", "goal <= 2 x")
        line("tree PSS idle before the reads", f"{idle:.0f} MiB")
        line("tree PSS peak during read_dropped_file", f"{state.peaks.get('read_dropped_file', 0):.0f} MiB")
        line("tree PSS peak during the fetch", f"{state.peaks.get('fetch', 0):.0f} MiB")
        growth = state.peaks.get("read_dropped_file", 0) - idle
        line("  growth during read_dropped_file / file size", f"{growth / args.file_mib:.2f} x", "goal peak <= 8 x")
        if r["read_dropped_file_length"] != args.file_mib << 20:
            print("read_dropped_file returned", r["read_dropped_file_length"], "bytes")


if __name__ == "__main__":
    main()
