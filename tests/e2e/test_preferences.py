"""The Preferences window of the real application, driven by key presses (xdotool) as a user
would, and the effects of its settings: the page's text, what a notification shows, a start at
login hidden in the tray; and the native texts in German."""

import configparser
import os
import subprocess

from harness import APP, AppTestCase, peer_missing
from test_tray import BUS_NAME, ITEM, ITEM_PATH, MENU, MENU_PATH, busctl

# The build tree's catalogues (build/locale), next to the program's directory (build/src).
LOCALE_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(APP))), "locale") if APP else ""


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=20)


class PreferencesCase(AppTestCase):
    scenario = "preferences"

    def settings_file(self):
        return os.path.join(self.home, "config", "com.tessalune.app", "settings.ini")

    def settings(self):
        parser = configparser.ConfigParser(interpolation=None)
        parser.read(self.settings_file())
        return parser

    def write_settings(self, text):
        os.makedirs(os.path.dirname(self.settings_file()), exist_ok=True)
        with open(self.settings_file(), "w") as out:
            out.write(text)

    def menu_labels(self):
        layout = busctl("call", BUS_NAME, MENU_PATH, MENU, "GetLayout", "iias", "0", "-1", "0")["data"]
        return [child["data"][1]["label"]["data"] for child in layout[1][2]]

    def wait_for_menu(self):
        def ready():
            try:
                return self.menu_labels()
            except AssertionError:
                return None

        return self.wait_for(ready, what="the tray menu on the bus")

    def click_menu(self, label):
        layout = busctl("call", BUS_NAME, MENU_PATH, MENU, "GetLayout", "iias", "0", "-1", "0")["data"]
        ids = [child["data"][0] for child in layout[1][2] if child["data"][1]["label"]["data"] == label]
        self.assertEqual(len(ids), 1, f"menu item {label!r}")
        busctl("call", BUS_NAME, MENU_PATH, MENU, "Event", "isvu", str(ids[0]), "clicked", "i", "0", "0")

    def windows_named(self, name):
        done = xdotool("search", "--onlyvisible", "--name", f"^{name}$")
        return done.stdout.split()

    def open_preferences_by_key(self):
        """Ctrl+, in the main window, as a user would; returns the Preferences window's id."""
        self.wait_for(lambda: self.xwin("info")[1].startswith("mapped"), what="the main window")
        main = self.wait_for(lambda: self.windows_named("Tessalune"), what="the main window's id")[0]
        xdotool("windowfocus", "--sync", main)
        xdotool("key", "--clearmodifiers", "ctrl+comma")
        return self.wait_for(lambda: self.windows_named("Preferences"), what="the Preferences window")[0]

    def start_again(self, args=()):
        """Starts the app anew (the last copy has ended or is ended here) with fresh results."""
        self.stop_app()
        self.results = self.state["results"] = type(self.results)()
        self.start_app(args=args)

    def start_with_unread_messages(self):
        """A notification server, a backend with 4 unread messages in #general, and the app."""
        peer = self.start_notification_server()
        self.state["backend_routes"]["/api/channels"] = (200, '[{"id":"c1","name":"general","unread_count":4}]')
        self.state["backend_routes"]["/api/keys/bundle/u1"] = (200, '{"one_time_pre_key_count":50}')
        self.start_app()
        self.result("ready")
        return peer

    def sync_notification(self, peer):
        """Hides the window to the tray, so the cycle notifies, runs one sync cycle and returns
        the notification the server got."""
        self.xwin("close")
        self.wait_for(lambda: self.xwin("info")[1].startswith("unmapped"), what="hidden window")
        start = self.step("start", "bg_service_start", {
            "backendUrl": "http://127.0.0.1:8080", "sessionCookie": "s", "userId": "u1", "syncIntervalSecs": 3600})
        self.assertEqual(start, {"ok": True, "value": None})
        return peer.wait_for(lambda n: True, what="the sync's notification")

    def keys(self, window, *keys):
        xdotool("windowfocus", "--sync", window)
        xdotool("key", "--clearmodifiers", *keys)


class Preferences(PreferencesCase):
    def test_one_window_from_the_tray_and_from_ctrl_comma(self):
        self.start_app()
        self.result("ready")
        self.assertEqual(self.wait_for_menu(), ["Show Tessalune", "Preferences\u2026", "Quit"])
        first = self.open_preferences_by_key()
        self.click_menu("Preferences\u2026")
        self.click_menu("Preferences\u2026")
        # A round trip to the app after the clicks: whatever they did has been requested by now.
        busctl("get-property", BUS_NAME, ITEM_PATH, ITEM, "Status")
        self.assertEqual(self.windows_named("Preferences"), [first])
        # Closed, it comes back as the same one instance.
        self.xwin("close", "Preferences")
        self.wait_for(lambda: not self.windows_named("Preferences"), what="Preferences closed")
        self.click_menu("Preferences\u2026")
        self.assertEqual(len(self.wait_for(lambda: self.windows_named("Preferences"), what="Preferences again")), 1)

    def test_text_size_applies_at_once_keeps_the_page_s_view_and_is_kept(self):
        self.start_app()
        self.result("ready")
        normal = self.step("normal", "text_height")["value"]
        view = self.step("view", "viewport")["value"]
        preferences = self.open_preferences_by_key()
        # Alt+T reaches the text size; the typed value applies when the field is left.
        self.keys(preferences, "alt+t", "ctrl+a", "1", "5", "0", "Tab")
        self.wait_for(lambda: self.settings().get("view", "text_size", fallback=None) == "150",
                      what="the text size in the settings")
        index = iter(range(1000))

        def grown():
            height = self.step(f"height-{next(index)}", "text_height")["value"]
            return height if height > normal * 1.3 else None

        bigger = self.wait_for(grown, what="the page's text at 150 %")
        self.assertLess(bigger, normal * 1.7)
        # Only the text grows: the width, screen and pixel ratio the page sees stay.
        self.assertEqual(self.step("view-after", "viewport")["value"], view)

        # The next start has the same size from its first document.
        self.start_again()
        self.result("ready")
        self.assertAlmostEqual(self.step("restarted", "text_height")["value"], bigger, delta=1)

    def test_notification_content_withholds_the_sync_s_text_from_the_server(self):
        peer = self.start_with_unread_messages()
        preferences = self.open_preferences_by_key()
        # Alt+N reaches "Notifications show"; End picks its last choice, "Nothing but New message".
        self.keys(preferences, "alt+n", "End")
        self.wait_for(lambda: self.settings().get("notifications", "content", fallback=None) == "nothing",
                      what="the choice in the settings")
        self.xwin("close", "Preferences")
        shown = self.sync_notification(peer)
        self.assertEqual((shown["summary"], shown["body"]), ("New message", ""))
        self.assertNotIn("general", repr(peer.notifications))

    def test_hardware_acceleration_off_applies_at_the_next_start(self):
        off = "Rendering: accelerated compositing off (hardware acceleration is off in the settings)"
        self.start_app()
        self.result("ready")
        preferences = self.open_preferences_by_key()
        self.keys(preferences, "alt+a")
        self.wait_for(lambda: self.settings().get("rendering", "hardware_acceleration", fallback=None) == "off",
                      what="hardware acceleration off in the settings")
        self.assertNotIn(off, self.output()[0])
        self.start_again()
        self.result("ready")
        self.assertIn(off, self.output()[0])

    def test_start_at_login_is_the_autostart_service_s_state(self):
        self.start_app()
        self.result("ready")
        self.assertEqual(self.step("before", "plugin:autostart|is_enabled"), {"ok": True, "value": False})
        preferences = self.open_preferences_by_key()
        self.keys(preferences, "alt+s")
        entry = os.path.join(self.home, "config", "autostart", "com.tessalune.app.desktop")
        self.wait_for(lambda: os.path.exists(entry), what="the autostart entry")
        self.assertEqual(self.step("after", "plugin:autostart|is_enabled"), {"ok": True, "value": True})
        # The page turns it off again: one state, whoever changes it.
        self.assertEqual(self.step("off", "plugin:autostart|disable"), {"ok": True, "value": None})
        self.assertFalse(os.path.exists(entry))

    def test_close_to_tray_is_the_page_s_value_and_survives_a_restart(self):
        self.start_app()
        self.result("ready")
        self.assertEqual(self.step("off", "set_minimize_to_tray", {"enabled": False}), {"ok": True, "value": None})
        # Written off the UI thread, a moment after the answer.
        self.wait_for(lambda: self.settings().get("window", "close_to_tray", fallback=None) == "false",
                      what="close to tray off in the settings")
        preferences = self.open_preferences_by_key()
        # The switch shows the page's value; Alt+C turns it back on.
        self.keys(preferences, "alt+c")
        self.wait_for(lambda: self.settings().get("window", "close_to_tray", fallback=None) == "true",
                      what="close to tray on again")
        self.xwin("close", "Preferences")
        self.xwin("close")
        self.wait_for(lambda: self.xwin("info")[1].startswith("unmapped"), what="the window hidden to the tray")
        self.assertIsNone(self.app.poll())


class StartHiddenAtLogin(PreferencesCase):
    HIDDEN = "Started at login hidden in the tray"

    def test_the_switch_makes_a_login_start_begin_in_the_tray(self):
        self.start_app()
        self.result("ready")
        preferences = self.open_preferences_by_key()
        self.keys(preferences, "alt+h")
        self.wait_for(lambda: self.settings().get("window", "start_hidden_at_login", fallback=None) == "true",
                      what="the switch in the settings")
        self.click_menu("Quit")
        self.assertEqual(self.app.wait(timeout=20), 0)

        self.start_again(args=["--minimized"])
        self.wait_for(lambda: self.HIDDEN in self.output()[0], what="the hidden start's line")
        self.result("ready")
        self.assertNotEqual(self.xwin("info")[1][:6], "mapped")
        # The tray brings it.
        self.click_menu("Show Tessalune")
        self.wait_for(lambda: self.xwin("info")[1].startswith("mapped"), what="the window shown from the tray")


class StartHiddenWithoutTray(PreferencesCase):
    tray_host = False

    def test_without_a_tray_a_login_start_shows_the_window(self):
        self.write_settings("[window]\nstart_hidden_at_login=true\n")
        self.start_app(args=["--minimized"])
        self.result("ready")
        self.wait_for(lambda: self.xwin("info")[1].startswith("mapped"), what="the window shown")
        self.assertNotIn(StartHiddenAtLogin.HIDDEN, self.output()[0])


class GermanFromItsTree(PreferencesCase):
    """A development build run from its tree, as scripts/run-demo.sh runs it, with no catalogue
    directory named: it speaks the user's language from the tree's own catalogues."""

    extra_env = {"LANGUAGE": "de", "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8", "TESSALUNE_LOCALE_DIR": ""}

    def test_the_tray_menu_in_german_from_the_build_tree(self):
        self.start_app()
        self.result("ready")
        self.assertEqual(self.wait_for_menu(), ["Tessalune anzeigen", "Einstellungen\u2026", "Beenden"])


class German(PreferencesCase):
    extra_env = {"LANGUAGE": "de", "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8", "TESSALUNE_LOCALE_DIR": LOCALE_DIR}

    def test_the_tray_menu_and_a_notification_in_german(self):
        if not os.path.exists(os.path.join(LOCALE_DIR, "de", "LC_MESSAGES", "tessalune-desktop.mo")):
            # The build makes the catalogue: in CI its absence is a failure, not a skip.
            peer_missing(self, f"no German catalogue under {LOCALE_DIR!r}")
        peer = self.start_with_unread_messages()
        self.assertEqual(self.wait_for_menu(), ["Tessalune anzeigen", "Einstellungen\u2026", "Beenden"])
        shown = self.sync_notification(peer)
        self.assertEqual((shown["summary"], shown["body"]), ("#general", "4 neue Nachrichten"))
        # What the page is told stays as it is.
        refused = self.step("refused", "set_minimize_to_tray", {"enabled": "no"})
        self.assertFalse(refused["ok"])
        self.assertIn("invalid args `enabled` for command `set_minimize_to_tray`", refused["value"])
