"""Profiles side by side through the real window: each keeps its website data and keyring items
to itself, takes its own second starts and links, and starts itself at login."""

import json
import os
import shlex
import signal
import subprocess
import time
import unittest
from pathlib import Path

from harness import APP, AppTestCase, KeyringDaemon, descendants, end_process


def processes_of(home):
    """The ids of the processes that run with this HOME: the program and its web processes."""
    found = set()
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            environment = (entry / "environ").read_bytes().split(b"\0")
        except OSError:
            continue
        if f"HOME={home}".encode() in environment:
            found.add(int(entry.name))
    return found


class Profiles(KeyringDaemon, AppTestCase):
    scenario = "profiles"

    def setUp(self):
        super().setUp()
        self.apps = {}
        self.queues = {}
        self.started_count = 0
        self.addCleanup(self.quit_all)

    def start_profile(self, label, *args, env=None, without=()):
        """Starts the profile named label with the program's own arguments; its page takes the
        label on its first start."""
        self.state["params"] = {"label": label}
        if label not in self.queues:
            self.queues[label] = []
            self.state.setdefault("frontend_routes", {})[f"/next-{label}"] = self._queue_route(label)
        environment = self.app_environment(env)
        for name in without:
            environment.pop(name, None)
        log = Path(self.home, f"{label}.log")
        with open(log, "ab") as out:
            self.apps[label] = subprocess.Popen([APP, "--profile", label, *args], env=environment, stdout=out,
                                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        return self.apps[label]

    def _queue_route(self, label):
        def route(handler):
            with self.state["steps_lock"]:
                step = self.queues[label].pop(0) if self.queues[label] else None
            if step is None:
                return handler._send(204, b"")
            return handler._send(200, json.dumps(step), "application/json")
        return route

    def step_of(self, label, name, cmd, args=None):
        with self.state["steps_lock"]:
            self.queues[label].append({"name": name, "cmd": cmd, "args": args or {}})
        return self.result(f"{label}:{name}", timeout=60)

    def next_started(self):
        """What the page of the next start found."""
        started = self.result("started", timeout=60, index=self.started_count)
        self.started_count += 1
        return started

    def quit(self, label):
        app = self.apps.pop(label)
        helpers = descendants(app.pid)
        app.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait(timeout=30), 0)
        self.wait_for(lambda: not any(Path(f"/proc/{pid}").exists() for pid in helpers), timeout=30,
                      what="the web processes to end")

    def quit_all(self):
        for app in self.apps.values():
            end_process(app)
        self.apps.clear()

    def launch(self, *args):
        return subprocess.run([APP, *args], env=self.app_environment(), capture_output=True, text=True,
                              timeout=30)

    def window_mapped(self, title):
        return self.xwin("info", title)[1].startswith("mapped")

    def test_two_profiles_keep_their_website_data_and_keyring_items_apart(self):
        self.start_profile("A")
        self.assertEqual(self.next_started(), {"label": "A", "found": None, "current": None})
        self.assertEqual(self.step_of("A", "store", "keyring_store_seed", {"userId": "u", "envelopeJson": "A-seed"}),
                         {"ok": True, "value": None})
        # A's data outlives A, so that B's not finding it below means something.
        self.quit("A")
        self.start_profile("A")
        self.assertEqual(self.next_started()["found"], "A")

        self.start_profile("B")
        self.assertEqual(self.next_started(), {"label": "B", "found": None, "current": None})
        self.assertEqual(self.step_of("B", "get", "keyring_get_seed", {"userId": "u"}), {"ok": True, "value": None})
        self.assertEqual(self.step_of("B", "store", "keyring_store_seed", {"userId": "u", "envelopeJson": "B-seed"}),
                         {"ok": True, "value": None})
        self.assertEqual(self.step_of("A", "get", "keyring_get_seed", {"userId": "u"}),
                         {"ok": True, "value": "A-seed"})
        self.assertEqual(self.step_of("B", "get-again", "keyring_get_seed", {"userId": "u"}),
                         {"ok": True, "value": "B-seed"})
        # Each item carries its profile's name.
        for label, seed in (("A", "A-seed"), ("B", "B-seed")):
            found = subprocess.run(["secret-tool", "lookup", "service", "com.tessalune.app", "username", "e2e-seed:u",
                                    "target", "default", "profile", label], capture_output=True, text=True, timeout=30)
            self.assertEqual(found.stdout, seed)
        # Each window says whose it is; the default profile has nothing on disk.
        for title in ("Tessalune — A", "Tessalune — B"):
            self.wait_for(lambda: self.window_mapped(title), what=f"the window {title!r}")
        for label in ("A", "B"):
            self.assertTrue(Path(self.home, "data", f"com.tessalune.app.{label}", "website-data").is_dir(), label)
        for base in ("data", "config", "cache"):
            self.assertFalse(Path(self.home, base, "com.tessalune.app").exists(), base)
        self.assertTrue(Path(self.home, "data", "com.tessalune.app.B", "logs", "tessalune-desktop.log").is_file())

    def test_a_second_start_and_a_link_reach_the_running_copy_of_their_profile(self):
        self.start_profile("A")
        self.next_started()
        # The toolkit's --display works in place of DISPLAY.
        self.start_profile("B", "--display", os.environ["DISPLAY"], without=("DISPLAY",))
        self.assertEqual(self.next_started()["label"], "B")
        running = processes_of(self.home)

        for label in ("A", "B"):
            done = self.launch("--profile", label, f"tessalune://to/{label}")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(self.result(f"{label}:deep-link", timeout=30), f'["tessalune://to/{label}"]')
        # Neither link went anywhere else, and no start made a page of its own.
        self.step_of("A", "after", "is_dev_build")
        self.step_of("B", "after", "is_dev_build")
        self.assertEqual(self.results.count("A:deep-link") + self.results.count("B:deep-link"), 2)
        self.assertEqual(self.results.count("started"), 2)
        # The second starts ended and left nothing running behind them.
        self.wait_for(lambda: processes_of(self.home) <= running, timeout=20, what="only the two profiles running")
        self.assertTrue(all(app.poll() is None for app in self.apps.values()))

    def test_each_profile_starts_itself_at_login(self):
        for label in ("A", "B"):
            self.start_profile(label)
            self.next_started()
            self.assertEqual(self.step_of(label, "enable", "plugin:autostart|enable"), {"ok": True, "value": None})
        commands = {}
        for label in ("A", "B"):
            entry = Path(self.home, "config", "autostart", f"com.tessalune.app.{label}.desktop")
            text = entry.read_text()
            self.assertIn(f"\nName=Tessalune — {label}\n", text)
            exec_line = next(line for line in text.splitlines() if line.startswith("Exec="))
            commands[label] = shlex.split(exec_line.removeprefix("Exec="))
            self.assertEqual(commands[label][1:], ["--minimized", "--profile", label])
            validated = subprocess.run(["desktop-file-validate", str(entry)], capture_output=True, text=True)
            self.assertEqual(validated.returncode, 0, validated.stdout + validated.stderr)
        self.assertFalse(Path(self.home, "config", "autostart", "com.tessalune.app.desktop").exists())

        # The login start of each entry is that profile again: its page finds its own label.
        for label in ("A", "B"):
            self.quit(label)
        for label in ("A", "B"):
            self.state["params"] = {"label": "not-" + label}
            with open(Path(self.home, f"{label}-login.log"), "ab") as out:
                self.apps[label] = subprocess.Popen(commands[label], env=self.app_environment(), stdout=out,
                                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            self.assertEqual(self.next_started()["found"], label)


if __name__ == "__main__":
    unittest.main()
