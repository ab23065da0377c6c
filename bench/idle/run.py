#!/usr/bin/env python3
"""Idle benchmark: what the app, the bare WebKitGTK window and Chromium's app mode cost while
nothing happens, with the same real client connected (converse.js against a private prosody,
the start-up benchmark's converse page), visible and then hidden.

For each subject in turn it starts the program, waits for the client's `connected` event, lets
it settle, and samples the whole process tree:
  visible   after --settle seconds, for --sample seconds
  hidden    the window hidden as each program hides it (the app: closed to its tray, with a tray
            on the bus; the floor: gtk_widget_hide on SIGUSR1; Chromium, which has no tray: its
            window unmapped), after --hidden seconds hidden, for --sample seconds
then shows the window again and times how long the page takes to see itself visible, and last
unmaps the app's or the floor's window from outside, which is what a window manager's minimize
looks like to GTK, to see whether the page learns it is hidden then too.

A sample reads /proc/PID/task/TID/schedstat of every thread of the tree at its start and its
end: the CPU time (as a share of one core) and the times the threads were scheduled, per
second. A thread that ends during the sample is left out; one that starts during it counts from
zero. The busiest threads are listed by process and thread name.

The page reports through beacons: `connected` and `disconnected` (converse's own events) and
each change of document.visibilityState, so a run also says whether the client stayed connected
and whether the engine took the page for hidden at all.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(HERE.parent / "startup"))
import run as startup  # noqa: E402  (the start-up benchmark: its client, server and process tree)

BUS_NAME = "com.tessalune.app"
ITEM_PATH = "/StatusNotifierItem/main"

# converse's page from the start-up benchmark, with beacons for the connection's end and for
# the page's visibility.
EXTRA_LISTENERS = """
document.addEventListener("visibilitychange", () => { new Image().src = "/mark/" + document.visibilityState + "?" + Date.now(); });
"""


def converse_page(prosody):
    page = startup.CONVERSE_PAGE % {"port": prosody.http_port, "user": startup.XMPP_USER,
                                    "password": startup.XMPP_PASSWORD}
    connected = 'this._converse.api.listen.on("connected"'
    assert connected in page
    page = page.replace(connected, 'this._converse.api.listen.on("disconnected", () => { new Image().src = '
                        '"/mark/disconnected?" + Date.now(); });\n    ' + connected, 1)
    marker = '<script type="module">\n'
    assert marker in page
    return page.replace(marker, marker + EXTRA_LISTENERS, 1).encode()


# --- sampling -----------------------------------------------------------------------------


def read(path):
    with open(path) as f:
        return f.read()


def thread_stats(root):
    """{(pid, tid): (process name, thread name, CPU ns, times scheduled)} of the tree."""
    stats = {}
    for pid in startup.tree(root):
        try:
            process = read(f"/proc/{pid}/comm").strip()
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                run_ns, _wait_ns, slices = read(f"/proc/{pid}/task/{tid}/schedstat").split()
                name = read(f"/proc/{pid}/task/{tid}/comm").strip()
            except (OSError, ValueError):
                continue
            stats[(pid, int(tid))] = (process, name, int(run_ns), int(slices))
    return stats


def sample(root, seconds):
    """The tree's CPU share (% of one core), times scheduled per second, and per thread name
    [(process, thread, count, cpu %, scheduled/s)] busiest first, over seconds."""
    before, started = thread_stats(root), time.monotonic()
    time.sleep(seconds)
    after, ended = thread_stats(root), time.monotonic()
    elapsed = ended - started
    by_name = {}
    for key, (process, name, run_ns, slices) in after.items():
        _, _, run_before, slices_before = before.get(key, (process, name, 0, 0))
        # Threads of one name in one process together (a pool's workers), each process apart.
        entry = by_name.setdefault((f"{process}[{key[0]}]", name), [0, 0, 0])
        entry[0] += 1
        entry[1] += run_ns - run_before
        entry[2] += slices - slices_before
    threads = sorted(((p, t, n, ns / elapsed / 1e7, s / elapsed) for (p, t), (n, ns, s) in by_name.items()),
                     key=lambda row: (-row[4], -row[3]))
    cpu = sum(row[3] for row in threads)
    scheduled = sum(row[4] for row in threads)
    return cpu, scheduled, threads


# --- hiding and showing, each program its own way -------------------------------------------


def x_windows(name):
    done = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{name}$"], capture_output=True, text=True)
    return done.stdout.split()


def kind_is_chromium(subject):
    return subject["name"].startswith("chromium")


def hide(subject, process, args):
    kind = subject["name"]
    if kind.startswith("floor"):
        os.kill(process.pid, signal.SIGUSR1)
    elif kind.startswith("chromium"):
        for window in x_windows("Tessalune"):
            subprocess.run(["xdotool", "windowunmap", window], check=True)
    else:
        # Closed to the tray, as a user's click on the title bar's close button does.
        subprocess.run([args.xwin, "close", "Tessalune"], check=True, capture_output=True)


def show(subject, process, args, unmapped):
    kind = subject["name"]
    if kind.startswith("floor"):
        os.kill(process.pid, signal.SIGUSR2)
    elif kind.startswith("chromium"):
        for window in unmapped:
            subprocess.run(["xdotool", "windowmap", window], check=True)
    else:
        # A left click on the tray icon.
        subprocess.run(["busctl", "--user", "call", BUS_NAME, ITEM_PATH, "org.kde.StatusNotifierItem", "Activate",
                        "ii", "0", "0"], check=True, capture_output=True)


# --- one subject --------------------------------------------------------------------------


def forget(marks, name):
    with marks.lock:
        marks.beacons.pop(name, None)


def measure(subject, marks, args, home):
    marks.reset()
    env = dict(os.environ)
    for name in ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_CTYPE"):
        env.pop(name, None)
    env.update(HOME=home, XDG_CONFIG_HOME=f"{home}/config", XDG_DATA_HOME=f"{home}/data",
               XDG_CACHE_HOME=f"{home}/cache", LANG=args.lang)
    env.update(subject.get("env", {}))
    stderr = open(Path(home) / "stderr", "w+")
    process = subprocess.Popen(subject["argv"](home), env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=stderr)
    figures = {}
    try:
        if marks.wait("connected", 90) is None:
            stderr.seek(0)
            raise RuntimeError(f"{subject['name']}: no connected event within 90 s\n{stderr.read()[-3000:]}")
        time.sleep(args.settle)
        figures["visible"] = sample(process.pid, args.sample)
        report_state(subject["name"], "visible", figures["visible"], args)

        unmapped = x_windows("Tessalune")
        forget(marks, "hidden")
        hide(subject, process, args)
        figures["page hidden"] = marks.wait("hidden", 10) is not None
        time.sleep(args.hidden)
        figures["hidden"] = sample(process.pid, args.sample)
        report_state(subject["name"], f"hidden {args.hidden:.0f} s", figures["hidden"], args)
        forget(marks, "visible")
        shown = time.monotonic()
        show(subject, process, args, unmapped)
        visible = marks.wait("visible", 10)
        figures["show ms"] = (visible - shown) * 1000 if visible is not None else None
        figures["stayed connected"] = "disconnected" not in marks.beacons
        # Minimized: an X window unmapped by someone else is what a window manager's iconify
        # looks like to GTK (there is no window manager here); does the page learn it is hidden?
        figures["minimized hidden"] = None
        if not kind_is_chromium(subject):
            time.sleep(2)
            forget(marks, "hidden")
            windows = x_windows("Tessalune")
            for window in windows:
                subprocess.run(["xdotool", "windowunmap", window], check=True)
            figures["minimized hidden"] = marks.wait("hidden", 10) is not None
            for window in windows:
                subprocess.run(["xdotool", "windowmap", window], check=True)
        print(f"  {subject['name']}: page hidden when hidden: {figures['page hidden']}; visible again after "
              f"{'-' if figures['show ms'] is None else format(figures['show ms'], '.0f')} ms; "
              f"stayed connected: {figures['stayed connected']}; page hidden when minimized: "
              f"{figures['minimized hidden']}  (load {startup.load_average()})", flush=True)
        return figures
    finally:
        startup.stop_tree(process)
        stderr.close()


def report_state(name, state, figures, args):
    cpu, scheduled, threads = figures
    print(f"  {name}, {state}: {cpu:.3f} % of a core, {scheduled:.1f} scheduled/s  (load {startup.load_average()})",
          flush=True)
    for process, thread, count, thread_cpu, thread_scheduled in threads[: args.threads]:
        label = f"{process}/{thread}" + (f" x{count}" if count > 1 else "")
        print(f"      {label:<52} {thread_scheduled:7.2f}/s {thread_cpu:7.3f} %", flush=True)


# --- the run ------------------------------------------------------------------------------


def is_app(subject):
    return not subject["name"].startswith(("floor", "chromium"))


def missing_prerequisites(args, chosen):
    missing = []
    needed = [("--floor", args.floor)] if any(s["name"].startswith("floor") for s in chosen) else []
    if any(is_app(s) for s in chosen):
        needed += [("--app", args.app), ("--xwin", args.xwin), ("--tray-watcher", args.tray_watcher)]
    for flag, path in needed:
        if not path or not os.access(path, os.X_OK):
            missing.append(f"{flag} {path or '(not given)'}: not an executable; build it: "
                           "cmake --build build --target tessalune-desktop floor xwin tray_watcher")
    for tool, package in (("prosody", "prosody"), ("prosodyctl", "prosody"), ("npm", "npm"),
                          ("xdotool", "xdotool"), ("busctl", "systemd")):
        if shutil.which(tool) is None:
            missing.append(f"{tool}: apt-get install {package}")
    if not args.use_display:
        for tool, package in (("Xvfb", "xvfb"), ("dbus-run-session", "dbus")):
            if shutil.which(tool) is None:
                missing.append(f"{tool}: apt-get install {package}")
    return missing


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    build = ROOT / "build"
    parser.add_argument("--app", default=str(build / "src" / "tessalune-desktop"))
    parser.add_argument("--floor", default=str(build / "bench" / "startup" / "floor"))
    parser.add_argument("--xwin", default=str(build / "tests" / "xwin"))
    parser.add_argument("--tray-watcher", default=str(build / "tests" / "tray_watcher"))
    parser.add_argument("--chromium")
    parser.add_argument("--no-chromium", action="store_true")
    parser.add_argument("--only", action="append", help="run only this subject (repeatable): "
                        "'floor, compositing off', 'app', 'chromium --app'")
    parser.add_argument("--variant", action="append", metavar="NAME=PATH [VAR=VALUE ...]",
                        help="another build of the app, or the app with these environment variables, as a subject "
                        "of its own (repeatable)")
    parser.add_argument("--lang", default="C.UTF-8")
    parser.add_argument("--settle", type=float, default=30, help="seconds between connected and the visible sample")
    parser.add_argument("--hidden", type=float, default=300, help="seconds hidden before the hidden sample")
    parser.add_argument("--sample", type=float, default=60, help="seconds each sample lasts")
    parser.add_argument("--threads", type=int, default=6, help="busiest threads listed per sample")
    parser.add_argument("--use-display", action="store_true", help="use $DISPLAY and the session bus as they are")
    args = parser.parse_args()

    # The start-up benchmark's subjects, by the same names.
    chosen = startup.subjects(args)
    missing = missing_prerequisites(args, chosen)
    if missing:
        print("missing:\n  " + "\n  ".join(missing), file=sys.stderr)
        sys.exit(2)
    if not args.use_display:
        wrapper = ROOT / "tests" / "support" / "with_display.sh"
        command = ["env", "-u", "LIBGL_ALWAYS_SOFTWARE", "-u", "NO_AT_BRIDGE", sys.executable,
                   str(Path(__file__).resolve()), *sys.argv[1:], "--use-display"]
        os.execvp(str(wrapper), [str(wrapper), *command])
    os.environ.pop("LIBGL_ALWAYS_SOFTWARE", None)
    os.environ.pop("NO_AT_BRIDGE", None)

    args.workdir = tempfile.mkdtemp(prefix="tessalune-idle-")
    # A tray on the bus, as on a desktop with a panel: the app's close hides it there.
    tray = None
    if any(is_app(s) for s in chosen):
        tray = subprocess.Popen([args.tray_watcher], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        if tray.stdout.readline().strip() != "owned":
            sys.exit("the tray watcher did not start")
    dist = startup.install_converse()
    prosody = startup.Prosody()
    marks = startup.Marks()
    server = startup.serve(marks, converse_page(prosody), dist)
    print(f"settle {args.settle:.0f} s, samples of {args.sample:.0f} s, hidden {args.hidden:.0f} s before its sample; "
          f"load average {startup.load_average()}", flush=True)
    results = {}
    try:
        for subject in chosen:
            home = tempfile.mkdtemp(prefix="home-", dir=args.workdir)
            print(subject["name"], flush=True)
            results[subject["name"]] = measure(subject, marks, args, home)
    finally:
        server.shutdown()
        prosody.stop()
        if tray is not None:
            tray.terminate()
            tray.wait(timeout=10)
        shutil.rmtree(args.workdir, ignore_errors=True)

    print(f"\ntable (LANG={args.lang}; samples of {args.sample:.0f} s, the hidden one after {args.hidden:.0f} s "
          f"hidden; load average {startup.load_average()} at the end)")
    print("| subject | visible: CPU, scheduled/s | hidden: CPU, scheduled/s | page hidden | shown again | connected | "
          "minimized: page hidden |")
    print("|---|---|---|---|---|---|---|")

    def ms(value):
        return "-" if value is None else f"{value:.0f} ms"

    for name, f in results.items():
        print(f"| {name} | {f['visible'][0]:.2f} %, {f['visible'][1]:.1f} | {f['hidden'][0]:.2f} %, "
              f"{f['hidden'][1]:.1f} | {'yes' if f['page hidden'] else 'no'} | "
              f"{ms(f['show ms'])} | {'yes' if f['stayed connected'] else 'no'} | "
              f"{'-' if f['minimized hidden'] is None else ('yes' if f['minimized hidden'] else 'no')} |")


if __name__ == "__main__":
    main()
