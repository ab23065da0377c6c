"""Start-up: the log sequence and what the page sees of the page scripts."""

import os
import re
import stat
import tempfile
import unittest

from harness import AppTestCase

HARDENING = "[tessalune_desktop::platform_hardening]"
LETTERBOX_LINE = "[INFO]" + HARDENING + " Letterboxing: snapped 1280x800 \u2192 1200x800"
X11_LINE = ("[WARN]" + HARDENING + " Display server: X11 \u2014 WARNING: X11 has no input isolation. "
            "Any application can keylog. Consider switching to Wayland.")


# Logged when the tray's watcher answers, which is after start-up (a tray runs on the test bus).
TRAY_LINE = "[INFO][tessalune_desktop] System tray found: closing the window hides it to the tray"


def shell_lines(stdout):
    """The shell's own log lines, without their timestamps."""
    return [re.sub(r"^\[[0-9-]+\]\[[0-9:]+\]", "", line) for line in stdout.splitlines()
            if re.match(r"^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[[A-Z]+\]\[tessalune_desktop", line)]


def fake_busctl(directory, reply):
    path = os.path.join(directory, "busctl")
    with open(path, "w") as script:
        script.write(f"#!/bin/sh\necho '{reply}'\n")
    os.chmod(path, stat.S_IRWXU)
    return directory


class PageScripts(AppTestCase):
    scenario = "page_scripts"

    def test_globals_and_protections_hold_from_the_first_script_and_after_a_reload(self):
        backend = "http://it's.test/\\'quoted'"
        bin_dir = fake_busctl(tempfile.mkdtemp(dir=self.home), "v u 1")
        self.start_app(env={"TESSALUNE_BACKEND_URL": backend, "PATH": bin_dir + ":" + os.environ["PATH"]})
        for load in ("load-1", "load-2"):
            with self.subTest(load=load):
                page = self.result(load)
                self.assertEqual(page["early"], {"backend": backend, "ws": "wss://tessalune.app/ws", "theme": "dark",
                                                 "platform": "Tessalune Desktop", "offset": 0, "api": "object"})
                self.assertEqual(page["offset"], 0)
                self.assertEqual(page["zones"], ["UTC"] * 4)
                self.assertEqual(page["canvas"], {"afterFirst": 201, "afterSecond": 200, "differ": True})
                if page["webgl"] is not None:
                    self.assertEqual(page["webgl"], ["Tessalune", "Tessalune GPU"])
                if page["battery"] != "absent":
                    self.assertEqual(page["battery"], {"name": "NotAllowedError", "message": "Battery API blocked"})
                self.assertEqual(page["hardwareConcurrency"], 4)
                self.assertEqual(page["platform"], "Tessalune Desktop")
                self.assertEqual(page["afterWrite"], ["Tessalune Desktop", 4])
                self.assertEqual(page["writable"], [False, False])
        self.wait_for(lambda: TRAY_LINE in shell_lines(self.output()[0]), what="the tray line")
        out, err = self.output()
        self.assertGreaterEqual((out + err).count("[Tessalune] Anti-fingerprint protections active"), 2)
        self.assertEqual([line for line in shell_lines(out) if " Rendering: " not in line], [
            LETTERBOX_LINE,
            "[INFO]" + HARDENING + " Platform: Linux",
            X11_LINE,
            "[INFO]" + HARDENING + " Linux theme detected via D-Bus portal: dark",
            "[INFO]" + HARDENING + " Linux hardening applied",
            "[INFO][tessalune_desktop] Tessalune desktop initialized",
            TRAY_LINE,
        ])


class StartupLog(AppTestCase):
    scenario = "close_to_tray"

    def test_sandbox_and_compositing_lines_with_the_real_portal_less_bus(self):
        self.start_app(env={"WAYLAND_DISPLAY": "wayland-test", "SNAP": "/snap/tessalune/1",
                            "WEBKIT_DISABLE_COMPOSITING_MODE": "0"})
        self.result("ready")
        self.wait_for(lambda: TRAY_LINE in shell_lines(self.output()[0]), what="the tray line")
        out, _ = self.output()
        lines = shell_lines(out)
        # The rendering choice comes first, when the window is built; WebKit's own switch wins.
        self.assertRegex(lines.pop(0), r"^\[INFO\]" + re.escape(HARDENING) + r" Rendering: accelerated compositing "
                         r"off \(WEBKIT_DISABLE_COMPOSITING_MODE is set\)$")
        self.assertEqual(lines, [
            LETTERBOX_LINE,
            "[INFO]" + HARDENING + " Platform: Linux",
            "[INFO]" + HARDENING + " Display server: Wayland (good \u2014 input isolation supported)",
            "[INFO]" + HARDENING + " Sandbox: Snap detected",
            "[WARN]" + HARDENING + " GPU compositing disabled \u2014 performance may be degraded",
            "[INFO]" + HARDENING + " Running inside Snap sandbox",
            "[INFO]" + HARDENING + " Linux theme detected via D-Bus portal: light",
            "[INFO]" + HARDENING + " Linux hardening applied",
            "[INFO][tessalune_desktop] Tessalune desktop initialized",
            TRAY_LINE,
        ])
        # The same lines go to the log file in the application's log directory.
        log_file = os.path.join(self.home, "data", "com.tessalune.app", "logs", "tessalune-desktop.log")
        with open(log_file, encoding="utf-8") as log:
            self.assertEqual(shell_lines(log.read()), shell_lines(out))

    def test_compositing_follows_the_gl_and_can_be_forced(self):
        # Xvfb offers no direct rendering, so the GL is software and compositing goes off.
        cases = (({}, r"off \(software GL: the X server offers no direct rendering"),
                 ({"TESSALUNE_COMPOSITING": "on"}, r"on \(TESSALUNE_COMPOSITING=on"))
        for index, (env, expected) in enumerate(cases):
            with self.subTest(env=env):
                self.start_app(env={"LIBGL_ALWAYS_SOFTWARE": "", **env})
                self.result("ready", index=index)
                rendering = [line for line in shell_lines(self.output()[0]) if "Rendering:" in line]
                self.assertEqual(len(rendering), 1, rendering)
                self.assertRegex(rendering[0], r"Rendering: accelerated compositing " + expected)
                self.stop_app()

    def test_a_missing_busctl_is_a_warning_and_start_up_goes_on(self):
        empty = tempfile.mkdtemp(dir=self.home)
        # Everything the application needs is found by absolute path, so an empty PATH only hides busctl.
        self.start_app(env={"PATH": empty})
        self.result("ready")
        self.wait_for(lambda: TRAY_LINE in shell_lines(self.output()[0]), what="the tray line")
        lines = shell_lines(self.output()[0])
        self.assertIn("[WARN]" + HARDENING + " Could not detect Linux theme via D-Bus: No such file or directory "
                      "(os error 2)", lines)
        self.assertEqual(lines[-3:], ["[INFO]" + HARDENING + " Linux hardening applied",
                                      "[INFO][tessalune_desktop] Tessalune desktop initialized", TRAY_LINE])


if __name__ == "__main__":
    unittest.main()
