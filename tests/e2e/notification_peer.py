"""A desktop notification server on the test's private session bus (the freedesktop
Notifications interface over GDBus), recording what the application raises and able to press a
notification's buttons like a user would."""

import threading
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>
"""
PATH = "/org/freedesktop/Notifications"
NAME = "org.freedesktop.Notifications"


class NotificationPeer:
    """Owns the notification service's name until stop(). Each notification is recorded as a
    dict: id, app, summary, body, icon, actions (key -> label, in order), hints."""

    def __init__(self, capabilities=("body", "actions", "body-markup")):
        self.capabilities = list(capabilities)
        self.notifications = []
        self.closed = []
        self._condition = threading.Condition()
        self._next_id = 1
        self._context = GLib.MainContext.new()
        self._loop = GLib.MainLoop.new(self._context, False)
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        if not self._ready.wait(10):
            raise AssertionError("the notification peer did not start")

    def _run(self):
        self._context.push_thread_default()
        self._bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
        self._registration = self._bus.register_object(PATH, info, self._call, None, None)
        self._owner = Gio.bus_own_name_on_connection(
            self._bus, NAME, Gio.BusNameOwnerFlags.NONE, lambda *_: self._ready.set(), None)
        self._loop.run()
        Gio.bus_unown_name(self._owner)
        self._bus.unregister_object(self._registration)
        self._context.pop_thread_default()

    def _call(self, connection, sender, path, interface, method, parameters, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (self.capabilities,)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("e2e", "tessalune-tests", "1", "1.2")))
        elif method == "Notify":
            app, replaces, icon, summary, body, actions, hints, _timeout = parameters.unpack()
            with self._condition:
                number = replaces or self._next_id
                self._next_id += 1 if not replaces else 0
                self.notifications.append({
                    "id": number, "app": app, "summary": summary, "body": body, "icon": icon,
                    "actions": dict(zip(actions[0::2], actions[1::2])), "hints": hints, "sender": sender,
                })
                self._condition.notify_all()
            invocation.return_value(GLib.Variant("(u)", (number,)))
        elif method == "CloseNotification":
            (number,) = parameters.unpack()
            with self._condition:
                self.closed.append(number)
                self._condition.notify_all()
            invocation.return_value(None)
            self._emit(sender, "NotificationClosed", GLib.Variant("(uu)", (number, 3)))

    def _emit(self, destination, signal, value):
        self._bus.emit_signal(destination, PATH, NAME, signal, value)

    def _emit_later(self, notification, signal, value):
        # On the peer's own loop, which owns the connection's context.
        def emit(*_):
            self._emit(notification["sender"], signal, value)
            return GLib.SOURCE_REMOVE
        source = GLib.idle_source_new()
        source.set_callback(emit)
        source.attach(self._context)

    def press(self, notification, key):
        """Presses a button (or, with "default", the notification itself) like a user would."""
        self._emit_later(notification, "ActionInvoked", GLib.Variant("(us)", (notification["id"], key)))

    def dismiss(self, notification):
        """Closes a notification the way a user's dismissal does (reason 2)."""
        self._emit_later(notification, "NotificationClosed", GLib.Variant("(uu)", (notification["id"], 2)))

    def wait_for(self, predicate, timeout=30.0, what="notification"):
        """The first recorded notification that satisfies predicate, waiting with a deadline."""
        deadline = time.monotonic() + timeout
        with self._condition:
            while True:
                for notification in self.notifications:
                    if predicate(notification):
                        return notification
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"no {what} within {timeout} s; have {self.notifications}")
                self._condition.wait(remaining)

    def wait_closed(self, number, timeout=30.0):
        deadline = time.monotonic() + timeout
        with self._condition:
            while number not in self.closed:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"notification {number} was not closed; closed: {self.closed}")
                self._condition.wait(remaining)

    def stop(self):
        self._context.invoke_full(GLib.PRIORITY_DEFAULT, self._loop.quit)
        self._thread.join(10)
