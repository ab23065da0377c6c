"""A notification portal of version 2, a peer of ours: Debian 12's desktop portal speaks version
1 of org.freedesktop.portal.Notification only, so this stands in for a newer portal that lists
"im.reply-with-text" among its button purposes. It serves the interface from the XML the
program's portal notifier is written against, records AddNotification and RemoveNotification,
and invokes a button like a user would.

Run as a program it is the peer (standard output: "owned", then "add ID NOTIFICATION" in GVariant
text form and "remove ID"; standard input: "invoke ID ACTION [TEXT...]", answered "ok"). The
class NotificationPortal starts and drives it from a test."""

import json
import os
import subprocess
import sys
import threading
import time

import gi

gi.require_version("GLib", "2.0")
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
XML = os.path.join(ROOT, "src", "services", "notification", "dbus", "org.freedesktop.portal.Notification.xml")
NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
INTERFACE = "org.freedesktop.portal.Notification"


def serve(version, purposes):
    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    info = Gio.DBusNodeInfo.new_for_xml(open(XML, encoding="utf-8").read()).lookup_interface(INTERFACE)
    senders = {}

    def on_call(_connection, sender, _path, _interface, method, parameters, invocation):
        if method == "AddNotification":
            notification_id, content = parameters.unpack()
            senders[notification_id] = sender
            print("add", json.dumps({"id": notification_id, "notification": content}), flush=True)
        elif method == "RemoveNotification":
            print("remove", parameters.unpack()[0], flush=True)
        invocation.return_value(None)

    def on_get(_connection, _sender, _path, _interface, name):
        if name == "version":
            return GLib.Variant("u", version)
        return GLib.Variant("a{sv}", {"button-purpose": GLib.Variant("as", purposes)})

    connection.register_object(PATH, info, on_call, on_get, None)

    def on_order(channel, _condition):
        line = channel.readline()
        if not line:
            loop.quit()
            return False
        words = line.rstrip("\n").split(" ")
        if words[0] == "invoke":
            parameter = [GLib.Variant("s", " ".join(words[3:]))] if len(words) > 3 else []
            connection.emit_signal(senders.get(words[1]), PATH, INTERFACE, "ActionInvoked",
                                   GLib.Variant("(ssav)", (words[1], words[2], parameter)))
            connection.flush_sync(None)
        print("ok", flush=True)
        return True

    loop = GLib.MainLoop()
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP,
                      on_order)

    def on_name(*_args):
        print("owned", flush=True)

    Gio.bus_own_name_on_connection(connection, NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, on_name,
                                   lambda *_: loop.quit())
    loop.run()


class NotificationPortal:
    """The portal peer for one test: added is the list of {id, notification} it was given,
    removed the ids withdrawn."""

    def __init__(self, version=2, purposes=("im.reply-with-text",)):
        self.added = []
        self.removed = []
        self._done = 0
        self._condition = threading.Condition()
        self._process = subprocess.Popen([sys.executable, __file__, str(version), *purposes], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, text=True, encoding="utf-8")
        line = self._process.stdout.readline().strip()
        if line != "owned":
            self.stop()
            raise AssertionError(f"the notification portal did not start: {line!r}")
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self._process.stdout:
            word, _, rest = line.rstrip("\n").partition(" ")
            with self._condition:
                if word == "add":
                    self.added.append(json.loads(rest))
                elif word == "remove":
                    self.removed.append(rest)
                elif word == "ok":
                    self._done += 1
                self._condition.notify_all()

    def wait_until(self, predicate, timeout=30.0, what="condition"):
        deadline = time.monotonic() + timeout
        with self._condition:
            while not predicate(self):
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"no {what} within {timeout} s; added {self.added}, removed {self.removed}")
                self._condition.wait(remaining)

    def invoke(self, notification_id, action, text=None):
        """Presses a button; for the reply button, text is what the user typed."""
        with self._condition:
            before = self._done
        order = f"invoke {notification_id} {action}" + (f" {text}" if text is not None else "")
        self._process.stdin.write(order + "\n")
        self._process.stdin.flush()
        self.wait_until(lambda portal: portal._done > before, 10, f"the portal to carry out {order!r}")

    def stop(self):
        if self._process.poll() is None:
            self._process.terminate()
        self._process.wait(timeout=10)
        self._process.stdin.close()
        self._process.stdout.close()


if __name__ == "__main__":
    serve(int(sys.argv[1]), sys.argv[2:])
