"""The application under a Wayland compositor: Weston's headless backend, with no X server in
reach. The window maps, the front end loads, a command answers through the channel and the
start-up log reports Wayland."""

import os
import shutil
import subprocess
import tempfile
import time

import harness
from harness import AppTestCase, peer_missing

HARDENING = "[tessalune_desktop::platform_hardening] "
WAYLAND = "Display server: Wayland (good \u2014 input isolation supported)"


class Weston:
    """A private headless Weston with its socket in a runtime directory of its own."""

    SOCKET = "wayland-tessalune-test"

    def __init__(self):
        self.runtime = tempfile.mkdtemp(prefix="tessalune-weston-")
        os.chmod(self.runtime, 0o700)
        self.log_path = os.path.join(self.runtime, "weston.log")
        self.process = None

    def start(self):
        """Starts Weston and waits for its socket; returns why it could not, or None."""
        weston = shutil.which("weston")
        if weston is None:
            return "weston is not installed (Debian package weston)"
        environment = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        environment["XDG_RUNTIME_DIR"] = self.runtime
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                [weston, "--backend=headless-backend.so", "--use-pixman", "--no-config", "--idle-time=0",
                 "--width=1280", "--height=800", "--socket=" + self.SOCKET],
                env=environment, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        socket = os.path.join(self.runtime, self.SOCKET)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if os.path.exists(socket):
                return None
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        with open(self.log_path, errors="replace") as log:
            return "weston's headless backend did not start here:\n" + log.read()[-2000:]

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.runtime, ignore_errors=True)


class UnderWayland(AppTestCase):
    scenario = "smoke"

    def setUp(self):
        super().setUp()
        self.weston = Weston()
        self.addCleanup(self.weston.stop)
        problem = self.weston.start()
        if problem is not None:
            peer_missing(self, problem)

    def app_environment(self, env=None):
        environment = super().app_environment(env)
        environment.pop("DISPLAY", None)
        environment.update(XDG_RUNTIME_DIR=self.weston.runtime, WAYLAND_DISPLAY=Weston.SOCKET, GDK_BACKEND="wayland")
        return environment

    def test_the_window_maps_the_page_loads_and_the_channel_answers(self):
        self.start_app()
        smoke = self.result("smoke", timeout=90)
        # A view whose window never mapped stays hidden and paints no frame.
        self.assertTrue(smoke["painted"], smoke)
        self.assertEqual(smoke["location"], "http://localhost:3000/")
        self.assertEqual(smoke["answer"], {"ok": True, "value": True})

        self.wait_for(lambda: "Tessalune desktop initialized" in self.output()[0], timeout=30,
                      what="the end of start-up")
        out = self.output()[0]
        lines = [line.split("] ", 1)[-1] for line in out.splitlines() if HARDENING in line]
        self.assertIn("[INFO]" + HARDENING + WAYLAND, out)
        self.assertNotIn("X11", out)
        self.assertLess(lines.index("Platform: Linux"), lines.index(WAYLAND))
        self.assertLess(lines.index(WAYLAND), lines.index("Linux hardening applied"))
        self.assertEqual(self.app.poll(), None, "the application ended by itself")


if __name__ == "__main__":
    import unittest

    unittest.main()
