"""Single instance, deep links through the desktop's own routing, start at login and the
window's saved state, against the real application."""

import json
import os
import re
import signal
import subprocess
import time
import unittest
from pathlib import Path

from harness import APP, HERE, AppTestCase

DESKTOP_ENTRY = HERE.parent.parent / "packaging" / "com.tessalune.app.desktop"


class SingleInstance(AppTestCase):
    scenario = "lifecycle"

    def launch_again(self, *args, env=None):
        started = time.monotonic()
        done = subprocess.run(
            [APP, *args], env=self.app_environment(env), capture_output=True, text=True, timeout=30
        )
        return done, time.monotonic() - started

    def test_second_launch_brings_the_hidden_window_back_and_ends(self):
        self.start_app()
        self.result("ready")
        self.wait_for(lambda: self.xwin("info")[1].startswith("mapped"), what="window")
        self.xwin("close")
        self.wait_for(lambda: self.xwin("info")[1].startswith("unmapped"), what="hidden window")
        requests_before = len(self.state["requests"])

        done, _ = self.launch_again("-some-argument", "tessalune-not-a-link")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.wait_for(lambda: self.xwin("info")[1].startswith("mapped"), what="window shown again")
        # The second copy made no window and loaded no page: the front end saw no new request.
        self.assertEqual([r for r in self.state["requests"][requests_before:] if r != "/next"], [])
        self.assertNotIn("Tessalune desktop initialized", done.stdout)
        # A call answered after the second launch was handled: a deep-link event from that launch
        # would have reached the page before this answer, on the same way into the page.
        self.step("after-second-launch", "is_dev_build")
        self.assertEqual(self.results.count("deep-link"), 0)
        self.assertIsNone(self.app.poll())

    def test_a_link_opened_on_the_desktop_reaches_the_page(self):
        # The desktop entry, installed into this test's data home and made the scheme's handler
        # the way a desktop does it; gio then routes the link by itself.
        applications = Path(self.home, "data", "applications")
        applications.mkdir(parents=True)
        entry = DESKTOP_ENTRY.read_text().replace("Exec=tessalune-desktop", f"Exec={APP}")
        (applications / "com.tessalune.app.desktop").write_text(entry)
        env = self.app_environment()
        Path(env["XDG_CONFIG_HOME"]).mkdir(parents=True, exist_ok=True)
        subprocess.run(
            ["xdg-mime", "default", "com.tessalune.app.desktop", "x-scheme-handler/tessalune"],
            env=env, check=True, timeout=30,
        )

        self.start_app()
        self.assertEqual(self.result("current"), {"ok": True, "value": None})
        self.result("ready")
        subprocess.run(["gio", "open", "tessalune://chat/42"], env=env, check=True, timeout=30)
        event = self.result("deep-link")
        self.assertEqual(event, {"event": "tessalune:deep-link", "payload": '["tessalune://chat/42"]'})
        self.wait_for(
            lambda: 'Deep link received: ["tessalune://chat/42"]' in self.output()[0], what="log line"
        )

        # A launch with two links and another argument: one event with both links, in order.
        done, _ = self.launch_again("TESSALUNE://a", "-x", "tessalune:b")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.result("deep-link", index=1)["payload"], '["TESSALUNE://a","tessalune:b"]')
        self.assertEqual(self.step("after", "plugin:deep-link|get_current"),
                         {"ok": True, "value": ["TESSALUNE://a", "tessalune:b"]})

    def test_a_first_launch_with_a_link_makes_it_current(self):
        self.start_app(args=["--minimized", "tessalune://invite/7", "https://example.com/"])
        self.assertEqual(self.result("current"), {"ok": True, "value": ["tessalune://invite/7"]})
        self.assertEqual(self.results.count("deep-link"), 0)

    def test_minimized_start_is_an_ordinary_start(self):
        lines = []
        for args in ((), ("--minimized",)):
            self.start_app(args=args)
            self.result("ready", index=len(lines))
            self.wait_for(lambda: self.xwin("info")[1].startswith("mapped"), what="window")
            self.wait_for(lambda: "Tessalune desktop initialized" in self.output()[0], what="start-up")
            out = self.output()[0]
            lines.append([re.sub(r"^\[[^]]*\]\[[^]]*\]", "", line) for line in out.splitlines() if "][" in line])
            self.stop_app()
            # Each start begins from the same place: no saved window state.
            Path(self.home, "config", "com.tessalune.app", ".window-state.json").unlink(missing_ok=True)
        self.assertEqual(lines[0], lines[1])

    def test_without_a_session_bus_it_runs_alone(self):
        self.start_app(env={"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.home, "no-bus")})
        self.result("ready")
        out, _ = self.output()
        warnings = [line for line in out.splitlines() if "[WARN]" in line and "session bus" in line]
        self.assertEqual(len(warnings), 1, out)


class StartAtLogin(AppTestCase):
    scenario = "lifecycle"

    def test_enable_is_enabled_disable(self):
        self.start_app()
        self.result("ready")
        entry = Path(self.home, "config", "autostart", "com.tessalune.app.desktop")
        self.assertEqual(self.step("off", "plugin:autostart|is_enabled"), {"ok": True, "value": False})
        self.assertEqual(self.step("enable", "plugin:autostart|enable"), {"ok": True, "value": None})
        self.assertEqual(self.step("on", "plugin:autostart|is_enabled"), {"ok": True, "value": True})
        text = entry.read_text()
        exe = os.path.realpath(APP)
        self.assertIn(f"Exec={exe} --minimized\n" if " " not in exe else "Exec=\"", text)
        validated = subprocess.run(["desktop-file-validate", str(entry)], capture_output=True, text=True)
        self.assertEqual(validated.returncode, 0, validated.stdout + validated.stderr)
        self.assertEqual(self.step("disable", "plugin:autostart|disable"), {"ok": True, "value": None})
        self.assertFalse(entry.exists())
        self.assertEqual(self.step("off-again", "plugin:autostart|is_enabled"), {"ok": True, "value": False})


class WindowState(AppTestCase):
    scenario = "lifecycle"

    def state_file(self):
        return Path(self.home, "config", "com.tessalune.app", ".window-state.json")

    def geometry(self):
        info = self.wait_for(lambda: (lambda r: r[1] if r[0] == 0 and r[1].startswith("mapped") else None)(
            self.xwin("info")), what="mapped window")
        _, x, y, width, height = info.split()
        return int(x), int(y), int(width), int(height)

    def quit(self):
        # The session's way of asking a program to end: it leaves the orderly way, with status 0.
        self.app.send_signal(signal.SIGTERM)
        self.assertEqual(self.app.wait(timeout=20), 0)
        self.app = None

    def test_moved_and_resized_window_is_restored(self):
        self.start_app()
        self.result("ready")
        self.geometry()
        self.xwin("geometry", "Tessalune", 100, 80, 1000, 700)
        self.wait_for(lambda: self.geometry() == (100, 80, 1000, 700), what="moved window")
        self.quit()
        saved = json.loads(self.state_file().read_text())["main"]
        self.assertEqual((saved["x"], saved["y"], saved["width"], saved["height"]), (100, 80, 1000, 700))

        self.start_app()
        self.result("ready", index=1)
        self.assertEqual(self.geometry(), (100, 80, 1000, 700))

        # Hidden in the tray when the session ends: the place is kept, and the next start shows
        # the window all the same.
        self.xwin("close")
        self.wait_for(lambda: self.xwin("info")[1].startswith("unmapped"), what="hidden window")
        self.quit()
        self.assertFalse(json.loads(self.state_file().read_text())["main"]["visible"])
        self.start_app()
        self.result("ready", index=2)
        self.assertEqual(self.geometry(), (100, 80, 1000, 700))

    def test_the_page_saves_and_restores_the_state(self):
        self.start_app()
        self.result("ready")
        self.geometry()
        self.xwin("geometry", "Tessalune", 200, 150, 1000, 700)
        self.wait_for(lambda: self.geometry() == (200, 150, 1000, 700), what="moved window")
        self.assertEqual(self.step("save", "plugin:window-state|save_window_state"), {"ok": True, "value": None})
        saved = json.loads(self.state_file().read_text())["main"]
        self.assertEqual((saved["x"], saved["y"], saved["width"], saved["height"]), (200, 150, 1000, 700))

        # Saving the size only keeps the saved position.
        self.xwin("geometry", "Tessalune", 40, 30, 900, 650)
        self.wait_for(lambda: self.geometry() == (40, 30, 900, 650), what="moved again")
        self.assertEqual(self.step("save-size", "plugin:window-state|save_window_state", {"flags": 1}),
                         {"ok": True, "value": None})
        saved = json.loads(self.state_file().read_text())["main"]
        self.assertEqual((saved["x"], saved["y"], saved["width"], saved["height"]), (200, 150, 900, 650))

        self.assertEqual(self.step("restore", "plugin:window-state|restore_state", {"label": "main"}),
                         {"ok": True, "value": None})
        self.wait_for(lambda: self.geometry() == (200, 150, 900, 650), what="restored window")
        self.assertEqual(self.step("restore-other", "plugin:window-state|restore_state", {"label": "other"}),
                         {"ok": True, "value": None})
        self.assertEqual(self.step("bad-flags", "plugin:window-state|save_window_state", {"flags": -1})["ok"], False)

    def test_unusable_files_give_the_default_placement(self):
        default = ((1920 - 1200) // 2, (1080 - 800) // 2, 1200, 800)
        off_screen = {"main": {"width": 900, "height": 650, "x": 5000, "y": -4000, "maximized": False,
                               "visible": True, "decorated": True, "fullscreen": False}}
        tiny = {"main": {"width": 300, "height": 200, "x": 10, "y": 10, "maximized": False,
                         "visible": True, "decorated": True, "fullscreen": False}}
        cases = [
            ("corrupt", b"{\"main\": {\"width\": 12", default, True),
            ("foreign", b"[1, 2, 3]", default, True),
            ("binary", bytes(range(256)), default, True),
            # Off every monitor: centred, at the saved size.
            ("off-screen", json.dumps(off_screen).encode(), ((1920 - 900) // 2, (1080 - 650) // 2, 900, 650), False),
            # Below the minimum: the minimum size, snapped to the letterbox grid.
            ("too-small", json.dumps(tiny).encode(), (10, 10, 800, 600), False),
        ]
        for index, (name, content, expected, warns) in enumerate(cases):
            with self.subTest(name=name):
                self.state_file().parent.mkdir(parents=True, exist_ok=True)
                self.state_file().write_bytes(content)
                self.start_app()
                self.result("ready", index=index)
                self.assertEqual(self.geometry(), expected)
                out, err = self.output()
                warnings = [line for line in out.splitlines() if "[WARN]" in line and "Window state" in line]
                self.assertEqual(len(warnings), 1 if warns else 0, out)
                self.stop_app()

    def test_a_saved_state_never_takes_the_frame_away_and_fullscreen_comes_with_its_notice(self):
        # Whoever wrote it (an old version let the page write this file), a state that asks for
        # no decorations and for fullscreen: the frame stays, and the fullscreen shows how to
        # leave it, once the window is on screen, and Esc leaves it.
        self.state_file().parent.mkdir(parents=True, exist_ok=True)
        self.state_file().write_text(json.dumps({"main": {
            "width": 1000, "height": 700, "x": 50, "y": 40, "maximized": False, "visible": True,
            "decorated": False, "fullscreen": True}}))
        self.start_app()
        self.result("ready")
        self.geometry()
        self.assertEqual(self.xwin("frame")[1], "decorated")
        notice = 'The saved window state is fullscreen; showing "Press Esc to leave full screen"'
        self.wait_for(lambda: notice in self.output()[0], what="the notice")
        self.xwin("focus")
        subprocess.run(["xdotool", "key", "Escape"], capture_output=True, timeout=20)
        self.wait_for(lambda: "Esc: leaving the restored fullscreen" in self.output()[0], what="Esc to leave")
        self.quit()
        saved = json.loads(self.state_file().read_text())["main"]
        self.assertTrue(saved["decorated"])


if __name__ == "__main__":
    unittest.main()
