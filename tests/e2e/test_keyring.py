"""The seed reaches the real Secret Service through the real channel and comes back intact."""

import os
import subprocess
import time
import unittest

from harness import SESSION_BUS_CONFIG, AppTestCase

PASSWORD = b"tessalune-e2e-keyring"


class Keyring(AppTestCase):
    scenario = "keyring"

    def setUp(self):
        super().setUp()
        # A session bus of this test's own, so that the daemon's name is gone with it whatever an
        # earlier test left on the shared bus.
        self.bus = subprocess.Popen(["dbus-daemon", "--config-file=" + SESSION_BUS_CONFIG, "--nofork",
                                     "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        os.environ["DBUS_SESSION_BUS_ADDRESS"], self.shared_bus = (self.bus.stdout.readline().strip(),
                                                                   os.environ.get("DBUS_SESSION_BUS_ADDRESS", ""))
        # A keyring daemon of this test's own, with its HOME, on this run's private bus; a
        # non-empty password, since an empty one would ask for a prompt.
        env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "data"),
                   XDG_CONFIG_HOME=os.path.join(self.home, "config"))
        self.daemon = subprocess.Popen(
            ["gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        self.daemon.stdin.write(PASSWORD)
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
        self.bus.kill()
        self.bus.wait()

    @staticmethod
    def _secret_service_on_bus():
        listed = subprocess.run(["busctl", "--user", "list", "--no-legend"], capture_output=True, text=True)
        return any(line.startswith("org.freedesktop.secrets ") for line in listed.stdout.splitlines())

    def test_store_get_delete_round_trip(self):
        self.start_app()
        result = self.result("keyring", timeout=60)
        envelope = result["envelope"]
        self.assertEqual(result["steps"], [
            {"ok": True, "value": True},
            {"ok": True, "value": None},
            {"ok": True, "value": None},
            {"ok": True, "value": envelope},
            {"ok": True, "value": None},
            {"ok": True, "value": None},
            {"ok": True, "value": None},
        ])
        out, err = self.output()
        self.assertNotIn("s3cr3t", out + err)


if __name__ == "__main__":
    unittest.main()
