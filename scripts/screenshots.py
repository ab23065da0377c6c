#!/usr/bin/env python3
"""Takes the screenshots in docs/screenshots/: the demo in the app, in the light and the dark style, and the Preferences window.

Run it through scripts/screenshots.sh, which provides the private X server and session bus. For
each style it starts the demo backend and front end, a stand-in for the desktop portal's settings
(no desktop portal runs on a bare X server) that answers the colour-scheme question, and the app;
once the page has signed in and rendered, it saves the app's window as a PNG.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, GLib  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "demo"))
import backend  # noqa: E402
import frontend  # noqa: E402

PORTAL_XML = """
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
  </interface>
</node>
"""

# The portal's colour-scheme values: 1 prefers dark, 2 prefers light.
SCHEMES = {"dark": 1, "light": 2}


class PortalSettings:
    """Answers org.freedesktop.appearance color-scheme on the session bus."""

    def __init__(self):
        self.scheme = 0
        self.loop = GLib.MainLoop()
        self.ready = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()
        if not self.ready.wait(10):
            raise RuntimeError("could not own org.freedesktop.portal.Desktop on the session bus")

    def _run(self):
        info = Gio.DBusNodeInfo.new_for_xml(PORTAL_XML).interfaces[0]

        def on_call(_connection, _sender, _path, _interface, method, parameters, invocation):
            namespace, key = parameters.unpack()
            if method == "Read" and (namespace, key) == ("org.freedesktop.appearance", "color-scheme"):
                value = GLib.Variant("v", GLib.Variant("u", self.scheme))
                invocation.return_value(GLib.Variant.new_tuple(value))
            else:
                invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "Requested setting not found")

        def on_bus(connection, _name):
            connection.register_object("/org/freedesktop/portal/desktop", info, on_call, None, None)

        Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                         on_bus, lambda *_: self.ready.set(), None)
        self.loop.run()


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise RuntimeError(f"timed out waiting for {what}")


def window_geometry(xwin, title="Tessalune"):
    done = subprocess.run([xwin, "info", title], capture_output=True, text=True)
    parts = done.stdout.split()
    if done.returncode != 0 or not parts or parts[0] != "mapped":
        return None
    return tuple(int(p) for p in parts[1:5])


def capture(geometry, path):
    x, y, width, height = geometry
    root = Gdk.get_default_root_window()
    picture = Gdk.pixbuf_get_from_window(root, x, y, width, height)
    if picture is None:
        raise RuntimeError("could not read the screen")
    picture.savev(str(path), "png", [], [])


def shoot(app, xwin, theme, portal, out_dir):
    portal.scheme = SCHEMES[theme]
    server, stop = backend.serve(8080, tick_secs=2, seed=3)
    site = frontend.serve(3000)
    home = tempfile.mkdtemp(prefix="tessalune-shot-")
    environment = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/data", XDG_CONFIG_HOME=f"{home}/config",
                       XDG_CACHE_HOME=f"{home}/cache", TESSALUNE_CONSOLE_TO_STDOUT="1",
                       TESSALUNE_BACKEND_URL="http://localhost:8080", TESSALUNE_WS_URL="ws://localhost:8080/ws")
    log = Path(home) / "stdout.log"
    with open(log, "wb") as out:
        process = subprocess.Popen([app], env=environment, stdout=out, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL)
    try:
        wait_for(lambda: "[demo] set_tray_unread" in log.read_text(errors="replace"), 60, "the demo page")
        geometry = wait_for(lambda: window_geometry(xwin), 20, "the window")
        # Let a few messages arrive and the page settle before the picture is taken.
        time.sleep(6)
        target = out_dir / f"demo-{theme}.png"
        capture(geometry, target)
        print(f"saved {target.relative_to(ROOT)} ({geometry[2]}x{geometry[3]})")
        if theme == "light":
            # Ctrl+, in the main window opens the Preferences.
            subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tessalune$", "windowfocus", "--sync",
                            "key", "--clearmodifiers", "ctrl+comma"], check=True, timeout=20)
            geometry = wait_for(lambda: window_geometry(xwin, "Preferences"), 20, "the Preferences window")
            time.sleep(1)
            target = out_dir / "preferences.png"
            capture(geometry, target)
            print(f"saved {target.relative_to(ROOT)} ({geometry[2]}x{geometry[3]})")
    finally:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        stop.set()
        for each in (server, site):
            each.shutdown()
            each.server_close()
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("app", help="the tessalune-desktop binary of a development build")
    parser.add_argument("xwin", help="the xwin test helper of the same build")
    args = parser.parse_args()
    out_dir = ROOT / "docs" / "screenshots"
    out_dir.mkdir(parents=True, exist_ok=True)
    portal = PortalSettings()
    for theme in ("light", "dark"):
        shoot(os.path.abspath(args.app), os.path.abspath(args.xwin), theme, portal, out_dir)


if __name__ == "__main__":
    main()
