"""The updater and global shortcuts in the real application: update checks against the test
backend (which a development build asks for updates), the refusal to install without a public
key, and a shortcut grabbed on the private X server, pressed with xdotool and reported to the
page's handler."""

import json
import platform
import subprocess
import unittest

from harness import APP, AppTestCase

ENDPOINT = f"/updates/linux-{platform.machine()}/1.0.0"
NO_KEY = ("Update rejected: no public key is configured, so no downloaded update can be verified "
          "or installed")


def press(keys):
    subprocess.run(["xdotool", "key", keys], check=True, timeout=20)


class UpdatesAndShortcuts(AppTestCase):
    scenario = "updates_shortcuts"

    def answer(self, name, status, body):
        self.state["backend_routes"][ENDPOINT] = (status, body)
        return self.step(name, "check")

    def test_update_checks_and_the_refused_install(self):
        self.start_app()
        self.result("ready")
        release = {
            "version": "1.1.0",
            "notes": "Faster start",
            "pub_date": "2026-12-01T10:00:00Z",
            "url": "http://127.0.0.1:8080/files/Tessalune-1.1.0.AppImage",
            "signature": "untrusted comment: x\nRWQ=\ntrusted comment: y\nAA==\n",
        }
        self.assertEqual(self.answer("no-update", 204, ""), {"ok": True, "value": None})
        self.assertEqual(self.answer("newer", 200, json.dumps(release)), {
            "ok": True,
            "value": {"version": "1.1.0", "current_version": "1.0.0", "notes": "Faster start",
                      "date": "2026-12-01T10:00:00Z"},
        })
        self.assertEqual(self.answer("older", 200, json.dumps({**release, "version": "0.9.0"})),
                         {"ok": True, "value": None})
        malformed = self.answer("malformed", 200, '{"version": ')
        self.assertFalse(malformed["ok"])
        self.assertTrue(malformed["value"].startswith(
            "Update check failed: the update server's answer is not valid JSON"), malformed)
        self.assertEqual(self.answer("missing", 404, "{}"), {
            "ok": False, "value": "Update check failed: the update server answered 404 Not Found"})

        # This build has no public key: the install is refused before anything is downloaded.
        self.answer("newer-again", 200, json.dumps(release))
        self.assertEqual(self.step("install", "install"), {"ok": False, "value": NO_KEY})
        self.assertEqual(self.results.count("progress"), 0)
        self.assertNotIn("/files/Tessalune-1.1.0.AppImage", self.state["backend_requests"])

    def test_a_registered_shortcut_reaches_its_handler_until_unregistered(self):
        self.start_app()
        self.result("ready")
        shortcut = "CommandOrControl+Shift+K"
        self.assertEqual(self.step("register", "register", {"shortcut": shortcut}), {"ok": True, "value": None})
        self.assertEqual(self.step("again", "register", {"shortcut": shortcut}), {"ok": True, "value": None})
        self.assertEqual(self.step("is", "isRegistered", {"shortcut": "Ctrl+Shift+K"}), {"ok": True, "value": True})

        press("ctrl+shift+k")
        self.assertEqual(self.result("pressed"), shortcut)

        self.assertEqual(self.step("unregister", "unregister", {"shortcut": shortcut}), {"ok": True, "value": None})
        self.assertEqual(self.step("is-not", "isRegistered", {"shortcut": shortcut}), {"ok": True, "value": False})
        # A press after unregistering reaches nobody: the press of another shortcut, made after
        # it, arrives as the second report.
        press("ctrl+shift+k")
        self.assertEqual(self.step("other", "register", {"shortcut": "Alt+F7"}), {"ok": True, "value": None})
        # A plain key would take that key, and what is typed with it, from every other program.
        self.assertEqual(self.step("plain", "register", {"shortcut": "Shift+K"}), {
            "ok": False,
            "value": 'invalid accelerator "Shift+K": a global shortcut needs Control, Alt or Super'})
        press("alt+F7")
        self.assertEqual(self.result("pressed", index=1), "Alt+F7")
        self.assertEqual(self.results.count("pressed"), 2)

        malformed = self.step("malformed", "register", {"shortcut": "Ctrl+Shift+"})
        self.assertFalse(malformed["ok"])
        self.assertIn("Ctrl+Shift+", malformed["value"])
        self.assertEqual(self.step("no-args", "plugin:global-shortcut|register", {}), {
            "ok": False,
            "value": "invalid args `shortcut` for command `plugin:global-shortcut|register`: "
                     "command plugin:global-shortcut|register missing required key shortcut",
        })


if __name__ == "__main__":
    unittest.main()
