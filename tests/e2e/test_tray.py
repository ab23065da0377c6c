"""The tray icon of the real application, read and clicked over the private session bus the
way a tray host does it (busctl). The application owns its identifier on that bus, which is
where the icon and its menu live."""

import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import AppTestCase, peer_missing

BUS_NAME = "com.tessalune.app"
ITEM_PATH = "/StatusNotifierItem/main"
ITEM = "org.kde.StatusNotifierItem"
MENU_PATH = ITEM_PATH + "/Menu"
MENU = "com.canonical.dbusmenu"


def busctl(*args):
    # "--" so that arguments such as -1 are not read as options.
    done = subprocess.run(["busctl", "--user", "--json=short", "--", *args], capture_output=True, text=True, timeout=10)
    if done.returncode != 0:
        raise AssertionError(f"busctl {' '.join(args)} failed: {done.stderr.strip()}")
    return json.loads(done.stdout) if done.stdout.strip() else None


def urgent(title="Tessalune"):
    """Whether the window's WM_HINTS carry the urgency bit, as a task bar reads them."""
    done = subprocess.run(["xprop", "-name", title, "WM_HINTS"], capture_output=True, text=True, timeout=10)
    if done.returncode != 0:
        raise AssertionError(f"xprop failed: {done.stderr.strip()}")
    return "urgency hint bit is set" in done.stdout


class LauncherMonitor:
    """dbus-monitor on the test bus, collecting com.canonical.Unity.LauncherEntry.Update signals
    as (app_uri, count, count_visible)."""

    def __init__(self):
        self.process = subprocess.Popen(
            ["dbus-monitor", "--session", "type='signal',interface='com.canonical.Unity.LauncherEntry'"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True)
        self.lines = []
        self.lock = threading.Lock()
        self.ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        # Its own NameAcquired comes first: from then on it sees every matching signal.
        if not self.ready.wait(10):
            raise AssertionError("dbus-monitor did not start")

    def _read(self):
        for line in self.process.stdout:
            self.ready.set()
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def updates(self):
        with self.lock:
            text = "\n".join(self.lines)
        found = []
        blocks = re.split(r"\n(?=signal |method )", text)
        for position, block in enumerate(blocks):
            if "member=Update" not in block:
                continue
            uri = re.search(r'^\s*string "(application://[^"]*)"', block, re.M)
            count = re.search(r'string "count"\s*variant\s+int64 (\d+)', block)
            visible = re.search(r'string "count-visible"\s*variant\s+boolean (true|false)', block)
            update = (uri and uri.group(1), count and int(count.group(1)), visible and visible.group(1) == "true")
            # The monitor's lines arrive as it prints them: the last block may hold only the
            # signal's header so far. It counts once it is whole or another block follows it.
            if position == len(blocks) - 1 and None in update:
                continue
            found.append(update)
        return found

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()


class Tray(AppTestCase):
    scenario = "tray"

    def wait_for_item(self):
        def ready():
            try:
                return busctl("get-property", BUS_NAME, ITEM_PATH, ITEM, "Id")
            except AssertionError:
                return None

        self.wait_for(ready, what="the tray icon on the bus")

    def tooltip_title(self):
        return busctl("get-property", BUS_NAME, ITEM_PATH, ITEM, "ToolTip")["data"][2]

    def menu_items(self):
        layout = busctl("call", BUS_NAME, MENU_PATH, MENU, "GetLayout", "iias", "0", "-1", "0")["data"]
        return [(child["data"][0], child["data"][1]) for child in layout[1][2]]

    def click_menu(self, label):
        ids = [item_id for item_id, props in self.menu_items() if props["label"]["data"] == label]
        self.assertEqual(len(ids), 1, f"menu item {label!r}")
        busctl("call", BUS_NAME, MENU_PATH, MENU, "Event", "isvu", str(ids[0]), "clicked", "i", "0", "0")

    def hide_window(self):
        self.wait_for(lambda: self.xwin("info")[0] == 0, what="window")
        self.xwin("close")
        self.wait_for(lambda: self.xwin("info")[1].startswith("unmapped"), what="hidden window")

    def test_tooltip_follows_the_unread_count(self):
        self.start_app()
        self.result("ready")
        self.wait_for_item()
        self.assertEqual(self.tooltip_title(), "Tessalune")
        steps = [
            ("set_tray_unread", 0, "Tessalune"),
            ("set_tray_unread", 1, "Tessalune \u2014 1 unread message"),
            ("set_tray_unread", 2, "Tessalune \u2014 2 unread messages"),
            ("set_tray_unread", 4294967295, "Tessalune \u2014 4294967295 unread messages"),
            ("set_badge_count", 1, "Tessalune \u2014 1 unread message"),
        ]
        for index, (command, count, text) in enumerate(steps):
            with self.subTest(command=command, count=count):
                # The command answers once the tooltip is applied, so it is there at once.
                self.assertEqual(self.step(f"step-{index}", command, {"count": count}), {"ok": True, "value": None})
                self.assertEqual(self.tooltip_title(), text)
        # The tray took the icon without a word of complaint, and the log said once what a close does.
        out, err = self.output()
        self.assertNotIn("refused", (out + err).lower())
        self.assertEqual((out + err).count("System tray found: closing the window hides it to the tray"), 1)

    def test_launcher_badge_follows_the_unread_count(self):
        monitor = LauncherMonitor()
        self.addCleanup(monitor.stop)
        self.start_app()
        self.result("ready")
        self.wait_for_item()
        for index, count in enumerate((0, 1, 5, 0)):
            with self.subTest(count=count):
                self.assertEqual(self.step(f"badge-{index}", "set_badge_count", {"count": count}),
                                 {"ok": True, "value": None})
                # Sent before the command answers; the monitor sees it a moment later.
                self.wait_for(lambda: len(monitor.updates()) > index, what="a launcher update")
                self.assertEqual(monitor.updates()[index],
                                 ("application://com.tessalune.app.desktop", count, count > 0))
        self.assertEqual(len(monitor.updates()), 4)

    def test_urgency_hint_while_away_and_not_after_the_window_has_the_focus(self):
        self.start_app()
        self.result("ready")
        self.wait_for(lambda: self.xwin("info")[1].startswith("mapped"), what="window")
        self.assertFalse(urgent())
        # The user is elsewhere. The window learns it from the X server in its own time, so
        # new messages keep coming until one of them finds it away.
        self.xwin("blur")
        count = iter(range(1, 1000))

        def news_while_away():
            n = next(count)
            self.assertEqual(self.step(f"more-{n}", "set_badge_count", {"count": n}), {"ok": True, "value": None})
            return urgent()

        self.wait_for(news_while_away, what="the urgency hint")
        # Everything was read elsewhere: nothing is left to call the user back for.
        self.assertEqual(self.step("all-read", "set_badge_count", {"count": 0}), {"ok": True, "value": None})
        self.wait_for(lambda: not urgent(), what="the urgency hint cleared at no unread")
        self.assertEqual(self.step("news-again", "set_badge_count", {"count": 3}), {"ok": True, "value": None})
        self.wait_for(urgent, what="the urgency hint again")
        # The user comes back to the window: the hint goes.
        self.xwin("focus")
        self.wait_for(lambda: not urgent(), what="the urgency hint cleared")

    def test_left_click_shows_a_hidden_window_and_other_clicks_do_not(self):
        self.start_app()
        self.result("ready")
        self.wait_for_item()
        self.hide_window()
        for method, signature, *args in (("SecondaryActivate", "ii", "0", "0"), ("ContextMenu", "ii", "0", "0"),
                                         ("Scroll", "is", "120", "vertical")):
            busctl("call", BUS_NAME, ITEM_PATH, ITEM, method, signature, *args)
        # A round trip after the clicks: whatever they did has been requested by now.
        busctl("get-property", BUS_NAME, ITEM_PATH, ITEM, "Status")
        # A short sleep still: a map request the clicks made reaches the X server on the app's own
        # connection, which nothing here is ordered after.
        time.sleep(0.5)
        self.assertTrue(self.xwin("info")[1].startswith("unmapped"))
        busctl("call", BUS_NAME, ITEM_PATH, ITEM, "Activate", "ii", "0", "0")
        self.wait_for(lambda: self.xwin("info")[1].startswith("mapped"), what="the window shown again")

    def test_menu_shows_the_window_and_quits_without_cleanup(self):
        self.start_app()
        self.result("ready")
        self.wait_for_item()
        items = self.menu_items()
        self.assertEqual([props["label"]["data"] for _, props in items],
                         ["Show Tessalune", "Preferences\u2026", "Quit"])
        for _, props in items:
            self.assertNotIn("shortcut", props)
            self.assertNotEqual(props.get("type", {}).get("data"), "separator")
        self.hide_window()
        self.click_menu("Show Tessalune")
        self.wait_for(lambda: self.xwin("info")[1].startswith("mapped"), what="the window shown again")
        # Quit while closing still hides to the tray: the application ends with status 0 and
        # the page hears nothing.
        self.click_menu("Quit")
        self.assertEqual(self.app.wait(timeout=20), 0)
        self.assertEqual(self.results.count("cleanup"), 0)


class NoSystemTray(AppTestCase):
    """A desktop without a tray: closing the window ends the program as with close-to-tray off,
    until a tray appears on the bus; when it goes away again, closing quits again."""

    scenario = "close_to_tray"
    tray_host = False
    NO_TRAY = "No system tray: closing the window quits"
    TRAY = "System tray found: closing the window hides it to the tray"

    def log_count(self, line):
        out, _ = self.output()
        return out.count(line)

    def close_and_expect_the_end(self):
        self.wait_for(lambda: self.xwin("info")[1].startswith("mapped"), what="window")
        self.xwin("close")
        self.assertEqual(self.app.wait(timeout=20), 0)

    def test_close_quits_when_no_tray_shows_the_icon(self):
        self.start_app()
        self.result("ready")
        self.wait_for(lambda: self.log_count(self.NO_TRAY) == 1, what="the no-tray line")
        # The close takes close-to-tray's other branch; that branch's cleanup event is checked in
        # CloseForReal (test_shell.py). Here the page's report of it would race the program's end
        # (the close does not wait for the page), so the exit status is the check.
        self.close_and_expect_the_end()
        self.assertEqual(self.log_count(self.NO_TRAY), 1)
        self.assertEqual(self.log_count(self.TRAY), 0)

    def test_a_tray_that_appears_brings_close_to_tray_back_and_takes_it_when_it_goes(self):
        self.start_app()
        self.result("ready")
        self.wait_for(lambda: self.log_count(self.NO_TRAY) == 1, what="the no-tray line")
        self.start_tray()
        self.wait_for(lambda: self.log_count(self.TRAY) == 1, what="the tray found")
        self.wait_for(lambda: self.xwin("info")[1].startswith("mapped"), what="window")
        self.xwin("close")
        self.wait_for(lambda: self.xwin("info")[1].startswith("unmapped"), what="hidden window")
        self.assertIsNone(self.app.poll())
        self.assertEqual(self.results.count("cleanup"), 0)

        # The panel quits while the window is in the tray: the icon brings it back, and the
        # next close ends the program.
        busctl("call", BUS_NAME, ITEM_PATH, ITEM, "Activate", "ii", "0", "0")
        self.stop_tray()
        self.wait_for(lambda: self.log_count(self.NO_TRAY) == 2, what="the tray gone")
        self.close_and_expect_the_end()


PANEL_CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""
PANEL_STRIP = "1920x32+0+0"
XFCONFD = next(iter(glob.glob("/usr/lib/*/xfce4/xfconf/xfconfd")), None)


class RealTrayHost(AppTestCase):
    """The icon in a real tray: a Debian panel whose systray plugin is the StatusNotifierWatcher
    and host, with only that plugin, along the top of the private X screen."""

    scenario = "close_to_tray"
    tray_host = False

    def setUp(self):
        super().setUp()
        if not (shutil.which("xfce4-panel") and XFCONFD and shutil.which("import")):
            peer_missing(self, "needs xfce4-panel and imagemagick (scripts/install-deps.sh)")
        self.panel_processes = []
        config = os.path.join(self.home, "panel-config")
        channel_dir = os.path.join(config, "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(channel_dir)
        with open(os.path.join(channel_dir, "xfce4-panel.xml"), "w") as out:
            out.write(PANEL_CONFIG)
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=config)
        # The settings daemon is started here rather than by bus activation, so that it reads
        # this test's configuration.
        for command in ([XFCONFD], ["xfce4-panel", "--disable-wm-check"]):
            log = open(os.path.join(self.home, os.path.basename(command[0]) + ".log"), "wb")
            self.addCleanup(log.close)
            self.panel_processes.append(subprocess.Popen(command, env=env, stdout=log, stderr=log,
                                                         stdin=subprocess.DEVNULL, start_new_session=True))
            if command[0] == XFCONFD:
                self.wait_for(lambda: self.bus_has("org.xfce.Xfconf"), what="the settings daemon")
        self.wait_for(lambda: self.bus_has("org.kde.StatusNotifierWatcher"), what="the panel's tray")

    def tearDown(self):
        self.stop_app()
        for process in reversed(self.panel_processes):
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            process.wait(timeout=10)
        # Gone before the next test, which must not find a tray it did not start.
        self.wait_for(lambda: not self.bus_has("org.kde.StatusNotifierWatcher"), what="the tray to stop")
        super().tearDown()

    @staticmethod
    def bus_has(name):
        done = subprocess.run(["busctl", "--user", "status", name], capture_output=True, timeout=10)
        return done.returncode == 0

    def strip(self, path):
        subprocess.run(["import", "-window", "root", "-crop", PANEL_STRIP, path], check=True, timeout=20)

    def differing_pixels(self, a, b):
        done = subprocess.run(["compare", "-metric", "AE", a, b, "null:"], capture_output=True, text=True, timeout=20)
        return int(float(done.stderr.split()[0]))

    def test_the_icon_appears_in_the_panel(self):
        empty = os.path.join(self.home, "panel-empty.png")
        self.strip(empty)
        self.start_app()
        self.result("ready")

        def registered():
            items = busctl("get-property", "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                           "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")["data"]
            return [item for item in items if item.endswith(ITEM_PATH)]

        self.wait_for(registered, what="the icon registered with the panel")
        shot = os.path.join(self.home, "panel-with-icon.png")

        def drawn():
            self.strip(shot)
            return self.differing_pixels(empty, shot) > 0

        self.wait_for(drawn, timeout=30, what="the icon drawn in the panel")
        # Kept with the test's output: the whole screen with the panel and the icon in it.
        artifacts = os.environ.get("TESSALUNE_TEST_ARTIFACTS", tempfile.gettempdir())
        os.makedirs(artifacts, exist_ok=True)
        keep = os.path.join(artifacts, "tray-real-host.png")
        subprocess.run(["import", "-window", "root", keep], check=True, timeout=20)
        print(f"\ntray screenshot: {keep}", file=sys.stderr)
        self.assertIsNone(self.app.poll())
        # The panel's watcher says its host is there, so a close hides the window in the tray.
        self.wait_for(lambda: "System tray found: closing the window hides it to the tray" in self.output()[0],
                      what="the panel's host seen")
        self.xwin("close")
        self.wait_for(lambda: self.xwin("info")[1].startswith("unmapped"), what="hidden window")
        self.assertIsNone(self.app.poll())


if __name__ == "__main__":
    unittest.main()
