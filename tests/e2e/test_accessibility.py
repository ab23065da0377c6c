"""The application as a screen reader sees it: its windows read over AT-SPI (GObject's Atspi) on
an accessibility bus of the test's own, started on the private session bus as a desktop starts
it (at-spi-bus-launcher, which brings up the bus and the registry). The page's document is
reached through the main window; every control of ours has a name that says what it sets; a
named control pressed through its action acts; Preferences is walked with Tab and the arrows,
opens with the focus on its first control and gives the focus back to the page when it closes;
the offline page is read and its link pressed."""

import os
import subprocess
import time
import unittest
import warnings

from harness import peer_missing
from test_preferences import PreferencesCase

LAUNCHER = "/usr/libexec/at-spi-bus-launcher"

try:
    import gi

    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi, GLib
except (ImportError, ValueError):
    Atspi = None

# Roles a user sets something with: each must be named. Text counts only where it is editable
# (GTK's entries have the text role).
CONTROL_ROLES = set()
if Atspi is not None:
    CONTROL_ROLES = {Atspi.Role.PUSH_BUTTON, Atspi.Role.TOGGLE_BUTTON, Atspi.Role.CHECK_BOX, Atspi.Role.RADIO_BUTTON,
                     Atspi.Role.SPIN_BUTTON, Atspi.Role.ENTRY, Atspi.Role.PASSWORD_TEXT, Atspi.Role.COMBO_BOX,
                     Atspi.Role.SLIDER}
    if hasattr(Atspi.Role, "SWITCH"):
        CONTROL_ROLES.add(Atspi.Role.SWITCH)

# Preferences' controls in Tab order, as a screen reader names them, while no manual proxy is
# chosen (the proxy's type, host and port are insensitive and skipped).
PREFERENCES_ORDER = ["Start at login", "Start hidden in the tray", "Close to the tray", "Text size",
                     "Notifications show", "Spelling language", "Proxy", "Hardware acceleration"]
PREFERENCES_NAMES = set(PREFERENCES_ORDER) | {"Proxy type", "Proxy host", "Proxy port"}


class AccessibilityBus:
    """at-spi-bus-launcher on the test's session bus, once per test process: Atspi keeps its
    connection to the bus for the life of the process."""

    process = None
    address = None

    @classmethod
    def start(cls, case):
        if cls.address is not None:
            return cls.address
        if Atspi is None:
            peer_missing(case, "no GObject bindings for Atspi (gir1.2-atspi-2.0)")
        if not os.access(LAUNCHER, os.X_OK):
            peer_missing(case, f"no {LAUNCHER} (at-spi2-core)")
        cls.process = subprocess.Popen([LAUNCHER, "--launch-immediately"], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and cls.process.poll() is None:
            done = subprocess.run(["busctl", "--user", "call", "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                   "GetAddress"], capture_output=True, text=True, timeout=10)
            if done.returncode == 0 and done.stdout.startswith("s "):
                cls.address = done.stdout[2:].strip().strip('"')
                break
            time.sleep(0.1)
        if cls.address is None:
            cls.stop()
            peer_missing(case, "the accessibility bus did not start")
        # Both the test and the application (and its web process) find the bus here first.
        os.environ["AT_SPI_BUS_ADDRESS"] = cls.address
        Atspi.init()
        return cls.address

    @classmethod
    def stop(cls):
        if cls.process is not None and cls.process.poll() is None:
            cls.process.terminate()
            cls.process.wait(timeout=10)


def tearDownModule():
    AccessibilityBus.stop()


def pump():
    """Lets Atspi's listeners run."""
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass


def name_of(node):
    try:
        return node.get_name() or ""
    except GLib.Error:
        return ""


def walk(node, depth=0, limit=60):
    """Every node under node, depth first; nodes that went away meanwhile are skipped."""
    yield node
    if depth >= limit:
        return
    try:
        count = node.get_child_count()
    except GLib.Error:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except GLib.Error:
            continue
        if child is not None:
            yield from walk(child, depth + 1, limit)


def role(node):
    try:
        return node.get_role()
    except GLib.Error:
        return None


def has_state(node, state):
    try:
        return node.get_state_set().contains(state)
    except GLib.Error:
        return False


def is_control(node):
    kind = role(node)
    return kind in CONTROL_ROLES or (kind == Atspi.Role.TEXT and has_state(node, Atspi.StateType.EDITABLE))


def press(node, wanted=("press", "click", "toggle", "activate")):
    """Runs the node's action by its name, as a screen reader's "activate" does."""
    # The action's name, not its translation; the bindings call it deprecated without an heir.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        names = [node.get_action_name(i) for i in range(node.get_n_actions())]
    index = next((names.index(n) for n in wanted if n in names), None)
    if index is None:
        raise AssertionError(f"{name_of(node)!r} has no action among {wanted}: {names}")
    node.do_action(index)


class ScreenReaderCase(PreferencesCase):
    """The accessibility bus, the application on it, and the names of what takes the focus."""

    def setUp(self):
        super().setUp()
        AccessibilityBus.start(self)
        self.focused = []
        self.listener = Atspi.EventListener.new(lambda event: self.focused.append(name_of(event.source))
                                                if event.detail1 else None)
        self.listener.register("object:state-changed:focused")
        self.addCleanup(self.listener.deregister, "object:state-changed:focused")

    def app_environment(self, env=None):
        environment = super().app_environment(env)
        # The test wrapper keeps GTK off the accessibility bus for every other test.
        environment.pop("NO_AT_BRIDGE", None)
        return environment

    def application(self):
        def found():
            desktop = Atspi.get_desktop(0)
            for i in range(desktop.get_child_count()):
                app = desktop.get_child_at_index(i)
                try:
                    if app is not None and app.get_process_id() == self.app.pid:
                        return app
                except GLib.Error:
                    continue
            return None

        return self.wait_for(found, what="the application on the accessibility bus")

    def window(self, app, title):
        def found():
            for i in range(app.get_child_count()):
                child = app.get_child_at_index(i)
                if child is not None and name_of(child) == title and has_state(child, Atspi.StateType.SHOWING):
                    return child
            return None

        return self.wait_for(found, what=f"the window {title!r} on the accessibility bus")

    def unnamed_controls(self, root):
        return [f"{node.get_role_name()} under {name_of(node.get_parent())!r}" for node in walk(root)
                if is_control(node) and not name_of(node).strip()]

    def wait_for_focus(self, name):
        def seen():
            pump()
            return self.focused and self.focused[-1] == name

        self.wait_for(seen, what=f"the focus on {name!r} (focus went to {self.focused[-5:]})")


class ScreenReader(ScreenReaderCase):
    scenario = "accessibility"

    def page_has_focus(self):
        self.asked = getattr(self, "asked", 0) + 1
        return self.step(f"focus-{self.asked}", "has_focus")["value"]

    def test_the_page_and_preferences_are_named_and_work_from_the_keyboard(self):
        self.start_app()
        self.result("ready")
        app = self.application()
        main = self.window(app, "Tessalune")

        # The page's document, with what the page put in it.
        def document():
            for node in walk(main):
                if role(node) == Atspi.Role.DOCUMENT_WEB:
                    names = {(role(n), name_of(n)) for n in walk(node)}
                    if (Atspi.Role.PUSH_BUTTON, "Send") in names:
                        return node, names
            return None

        page, names = self.wait_for(document, what="the page's document with its button")
        self.assertIn((Atspi.Role.ENTRY, "Message"), names)
        self.assertIn(Atspi.Role.HEADING, {kind for kind, _ in names})
        self.assertIn(Atspi.Role.LIST_ITEM, {kind for kind, _ in names})
        self.assertEqual(self.unnamed_controls(main), [])
        send = next(n for n in walk(page) if role(n) == Atspi.Role.PUSH_BUTTON and name_of(n) == "Send")
        press(send)
        self.assertTrue(self.result("pressed"))

        # Ctrl+, opens Preferences with the focus on its first control.
        self.open_preferences_by_key()
        preferences = self.window(app, "Preferences")
        self.wait_for_focus("Start at login")
        controls = [n for n in walk(preferences) if is_control(n)]
        self.assertEqual(self.unnamed_controls(preferences), [])
        named = {name_of(n) for n in controls}
        self.assertLessEqual(PREFERENCES_NAMES, named)
        # A drop-down is named by what it sets, not by its current value.
        combos = {name_of(n) for n in controls if role(n) == Atspi.Role.COMBO_BOX}
        self.assertEqual(combos, {"Notifications show", "Spelling language", "Proxy", "Proxy type"})
        switch = next(n for n in controls if name_of(n) == "Start at login")
        self.assertEqual(switch.get_description(), "Tessalune starts when you log in.")

        # Tab walks every control in order; Down and Up move between rows.
        # Whatever takes the focus on the way has a name (a drop-down's focus is on a button
        # inside it, which is not among its children).
        window_id = self.windows_named("Preferences")[0]
        self.focused.clear()
        for expected in PREFERENCES_ORDER[1:]:
            self.keys(window_id, "Tab")
            self.wait_for_focus(expected)
        self.assertNotIn("", self.focused)
        self.keys(window_id, *["shift+Tab"] * (len(PREFERENCES_ORDER) - 1))
        self.wait_for_focus("Start at login")
        self.keys(window_id, "Down")
        self.wait_for_focus("Start hidden in the tray")
        self.keys(window_id, "Up")
        self.wait_for_focus("Start at login")

        # A switch pressed through its action sets what its name says.
        close_to_tray = next(n for n in controls if name_of(n) == "Close to the tray")
        before = self.settings().get("window", "close_to_tray", fallback="true")
        press(close_to_tray)
        self.wait_for(lambda: self.settings().get("window", "close_to_tray", fallback=None) not in (None, before),
                      what="close to tray switched through its action")

        # Escape closes the window, and the focus is back in the page.
        self.assertFalse(self.page_has_focus())
        self.focused.clear()
        self.keys(window_id, "Escape")
        self.wait_for(lambda: not self.windows_named("Preferences"), what="Preferences closed by Escape")
        self.wait_for(self.page_has_focus, what="the focus back in the page")

        # The tray's item opens it again at its first control; its named close button closes it.
        self.focused.clear()
        self.click_menu("Preferences\u2026")
        preferences = self.window(app, "Preferences")
        self.wait_for_focus("Start at login")
        close = next(n for n in walk(preferences) if role(n) == Atspi.Role.PUSH_BUTTON and name_of(n) == "Close")
        press(close)
        self.wait_for(lambda: not self.windows_named("Preferences"), what="Preferences closed by its button")

    def test_the_fullscreen_notice_is_announced_as_it_appears(self):
        shown = []
        listener = Atspi.EventListener.new(lambda event: shown.append((role(event.source), name_of(event.source)))
                                           if event.detail1 else None)
        listener.register("object:state-changed:showing")
        self.addCleanup(listener.deregister, "object:state-changed:showing")
        self.start_app()
        self.result("ready")
        main = self.window(self.application(), "Tessalune")
        button = self.wait_for(lambda: next((n for n in walk(main) if role(n) == Atspi.Role.PUSH_BUTTON
                                             and name_of(n) == "Full screen"), None), what="the page's button")
        # A screen reader's press is the user's gesture the page needs for fullscreen.
        press(button)
        self.assertTrue(self.result("fullscreen"))
        notice = (Atspi.Role.NOTIFICATION, "Press Esc to leave full screen")
        self.wait_for(lambda: pump() or notice in shown, what=f"the notice shown (seen: {shown[-5:]})")

    def test_a_notification_s_actions_are_named(self):
        # The desktop shows a notification's actions as buttons named by their labels.
        server = self.start_notification_server()
        self.start_app()
        self.result("ready")
        self.assertEqual(self.step("notify", "notify"), {"ok": True, "value": True})
        shown = server.wait_for(lambda n: n["summary"] == "Alice", what="the page's notification")
        self.assertTrue(shown["actions"])
        self.assertEqual([key for key, label in shown["actions"].items() if not label.strip()], [])


class OfflinePageRead(ScreenReaderCase):
    scenario = "smoke"

    def setUp(self):
        super().setUp()
        # The front end starts down: the window shows the offline page.
        self.frontend.shutdown()
        self.frontend.server_close()

    def test_the_offline_page_is_read_and_its_link_pressed(self):
        self.start_app()
        app = self.application()
        main = self.window(app, "Tessalune")

        def document():
            for node in walk(main):
                if role(node) == Atspi.Role.DOCUMENT_WEB:
                    links = [n for n in walk(node) if role(n) == Atspi.Role.LINK]
                    headings = [n for n in walk(node) if role(n) == Atspi.Role.HEADING]
                    if links and headings:
                        return links, headings
            return None

        links, headings = self.wait_for(document, what="the offline page's document with its link")
        self.assertTrue(all(name_of(n).strip() for n in links + headings), [name_of(n) for n in links + headings])
        self.assertEqual(self.unnamed_controls(main), [])
        asked = "Loading the front end at http://localhost:3000/ again (as asked from the offline page)"
        press(links[0], ("jump", "click", "press", "activate"))
        self.wait_for(lambda: asked in self.output()[0], what="the retry asked through the link's action")


if __name__ == "__main__":
    unittest.main()
