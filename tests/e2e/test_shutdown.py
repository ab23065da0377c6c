"""Quitting while work is in flight: a sync cycle waits on a slow backend, a keyring call on a
Secret Service that never answers and a file read on a pipe that stays empty. The program still
leaves the orderly way, with status 0 and no sanitizer report. TESSALUNE_SHUTDOWN_RUNS sets how
many times (bench/shutdown_under_load.sh runs it many times against the sanitizer build)."""

import os
import signal
import subprocess
import unittest

from harness import XWIN, AppTestCase, Results, start_private_bus

RUNS = int(os.environ.get("TESSALUNE_SHUTDOWN_RUNS", "2"))
# Built next to xwin (tests/support/stalled_name.c).
STALLED_NAME = os.path.join(os.path.dirname(XWIN), "stalled_name") if XWIN else ""
SANITIZER_REPORTS = ("AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "runtime error:")


class ShutdownUnderLoad(AppTestCase):
    scenario = "shutdown"

    def setUp(self):
        super().setUp()
        # A session bus of this test's own, so that only the stalled peer answers for the Secret
        # Service whatever an earlier test left on the shared bus.
        self.bus_env = {"DBUS_SESSION_BUS_ADDRESS": start_private_bus(self)}
        self.peer_log = os.path.join(self.home, "secrets.log")
        with open(self.peer_log, "wb") as out:
            self.peer = subprocess.Popen([STALLED_NAME, "org.freedesktop.secrets"], stdout=out,
                                         stderr=subprocess.STDOUT, env={**os.environ, **self.bus_env})
        self.wait_for(lambda: "owned" in self.peer_output(), what="the stalled Secret Service")
        # In Downloads, where the page may read without a dialog.
        os.makedirs(os.path.join(self.home, "Downloads"))
        self.fifo = os.path.join(self.home, "Downloads", "never-written")
        os.mkfifo(self.fifo)
        # A writer that never writes: the read waits on the pipe instead of meeting its end.
        self.writer = os.open(self.fifo, os.O_RDWR | os.O_NONBLOCK)
        self.state["params"] = {"fifo": self.fifo}
        self.state["backend_delays"] = {"/health": 120}

    def tearDown(self):
        super().tearDown()
        os.close(self.writer)
        self.peer.kill()
        self.peer.wait()

    def peer_output(self):
        with open(self.peer_log, encoding="utf-8", errors="replace") as log:
            return log.read()

    def test_quit_with_a_sync_cycle_a_keyring_call_and_a_file_read_in_flight(self):
        for run in range(RUNS):
            with self.subTest(run=run):
                self.results = Results()
                self.state["results"] = self.results
                self.state["backend_requests"].clear()
                calls_before = self.peer_output().count("\ncall ")
                app = self.start_app(env=self.bus_env)
                # A failed run must not leave its copy running for later tests to hand over to.
                self.addCleanup(lambda: app.poll() is None and (app.kill(), app.wait()))
                in_flight = self.result("in-flight", timeout=60)
                self.assertEqual(in_flight["start"], {"ok": True, "value": None})
                self.assertEqual(in_flight["read"], {"pending": True})
                self.assertEqual(in_flight["seed"], {"pending": True})
                self.wait_for(lambda: "/health" in self.state["backend_requests"], what="the sync request")
                self.wait_for(lambda: self.peer_output().count("\ncall ") > calls_before,
                              what="the keyring call")

                self.app.send_signal(signal.SIGTERM)
                # A bound for a hang, not for speed: every wait inside is cut short by the exit.
                status = self.app.wait(timeout=60)
                out, err = self.output()
                self.app = None
                self.assertEqual(status, 0, err[-4000:])
                for report in SANITIZER_REPORTS:
                    self.assertNotIn(report, err)


if __name__ == "__main__":
    unittest.main()
