"""The tests' desktop notification server (tests/support/notification_server.c) driven from an
end-to-end test: it records what the application raises and closes, and presses or dismisses a
notification like a user would. AppTestCase.start_notification_server starts one for a test."""

import subprocess
import threading
import time

import gi

gi.require_version("GLib", "2.0")
from gi.repository import GLib  # noqa: E402

# The arguments of Notify as the server reports them.
NOTIFY = GLib.VariantType.new("(susssasa{sv}i)")


class NotificationServer:
    """Owns the notification service's name until stop(). Each notification is recorded as a
    dict: id, app, replaces (the id it replaces, or 0), summary, body, icon, actions (key ->
    label, in order), hints, timeout. closed lists the ids the application withdrew."""

    def __init__(self, program, capabilities):
        self.notifications = []
        self.closed = []
        self._done = 0
        self._condition = threading.Condition()
        self._process = subprocess.Popen([program, *capabilities], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         text=True, encoding="utf-8")
        line = self._process.stdout.readline().strip()
        self._reader = threading.Thread(target=self._read, daemon=True)
        if line != "owned":
            self.stop()
            raise AssertionError(f"the notification server did not start: {line!r}")
        self._reader.start()

    def _read(self):
        for line in self._process.stdout:
            word, _, rest = line.rstrip("\n").partition(" ")
            with self._condition:
                if word == "notify":
                    number, _, text = rest.partition(" ")
                    app, replaces, icon, summary, body, actions, hints, timeout = \
                        GLib.Variant.parse(NOTIFY, text, None, None).unpack()
                    self.notifications.append({
                        "id": int(number), "app": app, "replaces": replaces, "summary": summary, "body": body,
                        "icon": icon, "actions": dict(zip(actions[0::2], actions[1::2])), "hints": hints,
                        "timeout": timeout,
                    })
                elif word == "close":
                    self.closed.append(int(rest))
                elif word == "ok":
                    self._done += 1
                self._condition.notify_all()

    def _obey(self, order, timeout=10.0):
        """Gives the server an order and waits until it has carried it out."""
        with self._condition:
            before = self._done
        self._process.stdin.write(order + "\n")
        self._process.stdin.flush()
        self._wait(lambda: self._done > before, timeout, f"the server to carry out {order!r}")

    def _wait(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        with self._condition:
            while True:
                value = predicate()
                if value:
                    return value
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"no {what} within {timeout} s; have {self.notifications}, "
                                         f"closed {self.closed}")
                self._condition.wait(remaining)

    def press(self, notification, key):
        """Presses a button (or, with "default", the notification itself) like a user would."""
        self._obey(f"action {notification['id']} {key}")

    def reply(self, notification, text):
        """Types text into the notification's inline reply field and sends it, as a user would on
        a server with "inline-reply"."""
        self._obey(f"reply {notification['id']} {text}")

    def dismiss(self, notification):
        """Closes a notification the way a user's dismissal does (reason 2)."""
        self._obey(f"closed {notification['id']} 2")

    def wait_for(self, predicate, timeout=30.0, what="notification"):
        """The first recorded notification that satisfies predicate, waiting with a deadline."""
        return self._wait(lambda: next((n for n in self.notifications if predicate(n)), None), timeout, what)

    def wait_closed(self, number, timeout=30.0):
        """Waits until the application has withdrawn the notification with this id."""
        self._wait(lambda: number in self.closed, timeout, f"withdrawal of notification {number}")

    def wait_until(self, predicate, timeout=30.0, what="condition"):
        """Waits until predicate(server) holds, as the server's records grow."""
        self._wait(lambda: predicate(self), timeout, what)

    def stop(self):
        """Ends the server; its name leaves the bus with it."""
        if self._process.poll() is None:
            self._process.terminate()
        self._process.wait(timeout=10)
        if self._reader.is_alive():
            self._reader.join(10)
        self._process.stdin.close()
        self._process.stdout.close()
