#!/usr/bin/env python3
"""Runs the end-to-end test modules side by side: each worker takes the next module from one
queue and runs it with a private X server and D-Bus session (with_display.sh) in a network
namespace of its own, where the fixed ports of the test front end (3000) and backend (8080) are
its own. Modules that took longest last time (or typically, in a fresh build) go first, so the
workers end together.

Without network namespaces (not root, or no unshare) it runs the modules one after another.
Usage: parallel.py JOBS PYTHON   (the application and xwin come from the environment, as in run.sh)
"""

import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
WITH_DISPLAY = HERE.parent / "support" / "with_display.sh"
# Seconds each module took in a full run beside another; they order the queue of a fresh build,
# which has no durations of its own yet. A module not listed counts as a long one.
TYPICAL = {
    "test_browser_tab": 200, "test_hostile": 200, "test_lifecycle": 70, "test_preferences": 60,
    "test_notification_actions": 110, "test_tray": 50, "test_services": 45, "test_sync": 32, "test_demo": 30,
    "test_shell": 28,
    "test_proxy": 25, "test_startup": 21, "test_offline": 20, "test_shutdown": 17,
    "test_updates_shortcuts": 13, "test_wayland": 9, "test_keyring": 7, "test_foundation": 4,
    "test_profiles": 20,
}


def namespaces_work():
    probe = subprocess.run(["unshare", "-n", "true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return probe.returncode == 0


def main():
    jobs, python = int(sys.argv[1]), sys.argv[2]
    modules = sorted(p.stem for p in HERE.glob("test_*.py"))
    if not namespaces_work():
        print("== no network namespaces here: the modules run one at a time")
        jobs = 1
    # The durations of the last run, kept beside the artifacts, order the queue.
    record = Path(os.environ.get("TESSALUNE_TEST_ARTIFACTS", "/tmp")) / "e2e-durations.json"
    try:
        last = json.loads(record.read_text())
    except (OSError, ValueError):
        last = {}
    queue = sorted(modules, key=lambda m: -last.get(m, TYPICAL.get(m, 120.0)))
    lock = threading.Lock()
    results = {}

    def run(module):
        command = [str(WITH_DISPLAY), python, "-m", "unittest", "-v", module]
        if jobs > 1:
            command = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"] + command
        started = time.monotonic()
        done = subprocess.run(command, cwd=HERE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        took = time.monotonic() - started
        with lock:
            results[module] = (done.returncode, took)
            # One module's whole output at a time, so the log reads as a serial run's.
            print(f"== {module}: {'passed' if done.returncode == 0 else 'FAILED'} in {took:.0f} s", flush=True)
            sys.stdout.write(done.stdout)
            sys.stdout.flush()

    def worker():
        while True:
            with lock:
                if not queue:
                    return
                module = queue.pop(0)
            run(module)

    threads = [threading.Thread(target=worker) for _ in range(jobs)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    failed = sorted(m for m, (code, _) in results.items() if code != 0)
    try:
        record.parent.mkdir(parents=True, exist_ok=True)
        record.write_text(json.dumps({m: round(took, 1) for m, (_, took) in results.items()}))
    except OSError:
        pass
    print(f"== e2e modules: {len(results) - len(failed)} passed, {len(failed)} failed"
          + (f" ({', '.join(failed)})" if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
