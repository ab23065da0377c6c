"""The platform services through the real channel: files, clipboard, log, notifications, links,
the dialogs closed with the keyboard (GTK's own chooser, there being no portal on the private
bus), and the process service ending or restarting the program."""

import os
import shutil
import subprocess
import time
import unittest

from harness import APP, AppTestCase, RecordingHandler

ALLOWED = ["https://example.test/a?b=1", "http://example.test/", "mailto:someone@example.test"]
REFUSED = {
    "file:///etc/passwd": 'refused to open file:///etc/passwd: the scheme "file" is not opened; '
                          "only http, https and mailto links are",
    "javascript:alert(1)": 'refused to open javascript:alert(1): the scheme "javascript" is not opened; '
                           "only http, https and mailto links are",
    "tessalune://join/x": 'refused to open tessalune://join/x: the scheme "tessalune" is not opened; '
                          "only http, https and mailto links are",
    "not a url": "refused to open not a url: not a well-formed URL",
    "mailto:someone@example.test?attachment=/etc/passwd": "refused to open mailto:someone@example.test?"
                                                          "attachment=/etc/passwd: a mail link that attaches "
                                                          "files is not opened",
}


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=20)


class Services(AppTestCase):
    scenario = "services"

    def prepare(self):
        home = self.home
        documents = os.path.join(home, "Documents")
        app_data = os.path.join(home, "data", "com.tessalune.app")
        for directory in (documents, app_data, os.path.join(home, ".ssh")):
            os.makedirs(directory, exist_ok=True)
        with open(os.path.join(documents, "e2e.txt"), "w") as out:
            out.write("hello e2e")
        with open(os.path.join(documents, "pick-me.txt"), "w") as out:
            out.write("picked")
        with open(os.path.join(home, ".ssh", "id"), "w") as out:
            out.write("secret")
        os.symlink(os.path.join(home, ".ssh", "id"), os.path.join(documents, "ssh-link"))
        # A link handler that records what it is given.
        self.handler = RecordingHandler(home, [f"x-scheme-handler/{scheme}" for scheme in ("http", "https", "mailto")])
        self.state["params"] = {"home": home, "documents": documents, "appData": app_data,
                                "urls": ALLOWED + list(REFUSED)}
        return documents, app_data

    def dialog_window(self, title=None):
        """The id of a visible window of the app other than the main one."""
        if title is not None:
            found = xdotool("search", "--onlyvisible", "--name", f"^{title}$").stdout.split()
            return found[0] if found else None
        main = set(xdotool("search", "--onlyvisible", "--name", "^Tessalune$").stdout.split())
        mine = xdotool("search", "--onlyvisible", "--pid", str(self.app.pid)).stdout.split()
        others = [w for w in mine if w not in main]
        return others[-1] if others else None

    def press(self, window, *keys, text=None):
        xdotool("windowfocus", "--sync", window)
        if text is not None:
            xdotool("key", "--clearmodifiers", "ctrl+l")
            time.sleep(0.3)  # the location entry opens on the next frame; typing earlier is lost
            xdotool("type", "--delay", "30", text)
        for key in keys:
            xdotool("key", key)

    def test_every_service_command_answers_through_the_channel(self):
        documents, app_data = self.prepare()
        self.start_app()
        out = self.result("services")

        self.assertEqual(out["log"], {"ok": True, "value": None})
        self.assertFalse(out["logBadLevel"]["ok"])
        self.assertIn("unknown variant `loud`", out["logBadLevel"]["value"])
        log_file = os.path.join(self.home, "data", "com.tessalune.app", "logs", "tessalune-desktop.log")
        with open(log_file, encoding="utf-8") as log:
            self.assertIn("[WARN][webview] from the page\\nsecond line\n", log.read())

        self.assertEqual(out["readFile"], {"ok": True, "value": list(b"hello e2e")})
        ssh = os.path.join(self.home, ".ssh", "id")
        self.assertEqual(out["readOutside"], {"ok": False, "value": "forbidden path: " + ssh})
        link = os.path.join(documents, "ssh-link")
        self.assertEqual(out["readLinked"], {"ok": False, "value": "forbidden path: " + link})
        self.assertEqual(out["write"], {"ok": True, "value": None})
        with open(os.path.join(app_data, "e2e.txt"), encoding="utf-8") as written:
            self.assertEqual(written.read(), "written \u2713")
        e2e = os.path.join(documents, "e2e.txt")
        self.assertEqual(out["writeDocuments"], {"ok": False, "value": "forbidden path: " + e2e})
        self.assertEqual(out["readText"], {"ok": False, "value": "forbidden path: " + e2e})
        self.assertEqual(out["exists"], {"ok": False, "value": "forbidden path: " + documents})
        self.assertEqual(out["mkdir"], {"ok": False, "value": "forbidden path: " + app_data + "/d"})

        # The private bus has no notification service.
        self.assertEqual(out["permission"], {"ok": True, "value": False})
        self.assertEqual(out["request"], {"ok": True, "value": "denied"})
        self.assertEqual(out["notify"], {"ok": False,
                                         "value": "Notification failed: no notification service on the session bus"})

        for url in ALLOWED:
            self.assertEqual(out["open"][url], {"ok": True, "value": None}, url)
        for url, text in REFUSED.items():
            self.assertEqual(out["open"][url], {"ok": False, "value": text}, url)
        self.wait_for(lambda: len(self.handler.launches()) >= 3, what="the handler to record three links")
        self.assertEqual(sorted(self.handler.launches()), sorted(ALLOWED))

        # The test backend serves no updates (test_updates_shortcuts.py covers the updater).
        self.assertEqual(out["updater"], {"ok": False,
                                          "value": "Update check failed: the update server answered 404 Not Found"})

        # Dialogs, closed with the keyboard in the order the page shows them.
        pick = os.path.join(documents, "pick-me.txt")
        steps = [
            ("message", "E2E message", ["Return"], None, None),
            ("ask", "E2E ask", ["Return"], None, True),
            ("open", "E2E open", ["Escape"], None, None),
            ("save", "E2E save", ["Escape"], None, None),
            ("pick_file", None, ["Return"], pick, pick),
        ]
        for index, (name, title, keys, typed, expected) in enumerate(steps):
            with self.subTest(dialog=name):
                self.assertEqual(self.result("dialog-shown", index=index), name)
                self.close_dialog(name, title, keys, typed)
                self.assertEqual(self.result("dialog:" + name, timeout=30), {"ok": True, "value": expected})

    def close_dialog(self, name, title, keys, typed):
        """Types into the dialog until it answers. A file chooser still loading its folder can
        swallow early keys, so the keys are sent again while the dialog stays open unanswered."""
        deadline = time.monotonic() + 60
        while self.results.count("dialog:" + name) == 0 and time.monotonic() < deadline:
            window = self.dialog_window(title)
            if window is None:
                time.sleep(0.1)
                continue
            self.press(window, *keys, text=typed)
            try:
                self.results.wait("dialog:" + name, timeout=5)
            except AssertionError:
                pass


class Clipboard(AppTestCase):
    scenario = "clipboard"
    NOT_FOREGROUND = {"ok": False, "value": "the clipboard is used only while Tessalune is in the foreground"}

    def focus(self, title):
        done = xdotool("search", "--sync", "--onlyvisible", "--name", f"^{title}$", "windowfocus", "--sync")
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_the_clipboard_is_used_only_while_the_window_is_in_the_foreground(self):
        self.start_app()
        self.result("ready")
        self.focus("Tessalune")
        self.assertEqual(self.step("empty", "read"), {"ok": True, "value": None})
        self.assertEqual(self.step("write", "write", {"text": "e2e \u2713 clip"}), {"ok": True, "value": None})
        self.assertEqual(self.step("read", "read"), {"ok": True, "value": "e2e \u2713 clip"})

        # Another program's window takes the focus, as when the user works elsewhere.
        other = subprocess.Popen(["/usr/bin/python3", "-c", (
            "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk; "
            "w = Gtk.Window(title='Elsewhere'); w.connect('destroy', Gtk.main_quit); w.show_all(); Gtk.main()")])
        try:
            self.focus("Elsewhere")
            self.assertEqual(self.step("hidden-read", "read"), self.NOT_FOREGROUND)
            self.assertEqual(self.step("hidden-write", "write", {"text": "overwritten"}), self.NOT_FOREGROUND)
        finally:
            other.terminate()
            other.wait(timeout=10)
        self.focus("Tessalune")
        self.assertEqual(self.step("back", "read"), {"ok": True, "value": "e2e \u2713 clip"})


class Process(AppTestCase):
    scenario = "process"

    def copies_of_the_app(self):
        """Pids of running copies of the app started with this test's home."""
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                        continue
                if os.path.realpath(f"/proc/{entry}/exe") != os.path.realpath(APP):
                    continue
                with open(f"/proc/{entry}/environ", "rb") as env:
                    if f"HOME={self.home}".encode() in env.read().split(b"\0"):
                        pids.append(int(entry))
            except OSError:
                continue
        return pids

    def test_exit_ends_the_program_with_the_code(self):
        self.state["params"] = {"action": "exit", "code": 3}
        self.start_app()
        self.result("started")
        self.assertEqual(self.app.wait(timeout=20), 3)

    def test_restart_starts_a_new_primary_copy_and_ends_this_one(self):
        self.state["params"] = {"action": "restart"}
        first = self.start_app()
        self.result("started")
        self.state["params"] = {"action": "none"}
        self.assertEqual(first.wait(timeout=20), 0)
        # The new copy loads the front end: had single-instance forwarding swallowed it, it would not.
        self.assertEqual(self.result("started", index=1), {"action": "none"})
        copies = self.wait_for(self.copies_of_the_app, what="the new copy")
        self.assertEqual(len(copies), 1)
        self.assertNotEqual(copies[0], first.pid)
        # It is not our child: end it and wait until it is gone (or only a zombie), so that the
        # next test's app does not find it holding the bus name.
        os.kill(copies[0], 15)
        self.wait_for(lambda: copies[0] not in self.copies_of_the_app(), what="the new copy to end")

    def start_installed_copy(self):
        """An installed copy of the program, running; its path and process."""
        installed = os.path.join(self.home, "bin", "tessalune-desktop")
        os.makedirs(os.path.dirname(installed))
        shutil.copy2(APP, installed)
        self.state["params"] = {"action": "steps"}
        first = self.start_app(program=installed)
        self.result("started")
        return installed, first

    def request_restart(self):
        with self.state["steps_lock"]:
            self.state["steps"].append({"name": "restart", "cmd": "plugin:process|restart", "args": {}})

    def test_restart_after_an_update_runs_the_new_version(self):
        # An update replaces the installed program by rename while it runs, as the updater and
        # package managers do.
        installed, first = self.start_installed_copy()
        marker = os.path.join(self.home, "new-version-ran")
        update = installed + ".new"
        with open(update, "w") as script:
            script.write(f'#!/bin/sh\necho "$@" > "{marker}"\n')
        os.chmod(update, 0o755)
        os.rename(update, installed)
        self.request_restart()
        self.assertEqual(first.wait(timeout=20), 0)
        self.wait_for(lambda: os.path.exists(marker) and os.path.getsize(marker) > 0, what="the new version")

    def test_a_restart_that_cannot_start_the_new_program_keeps_this_one(self):
        # The installed program is gone (a broken update, say): restarting must not leave the
        # user with nothing.
        installed, first = self.start_installed_copy()
        os.remove(installed)
        self.request_restart()
        self.wait_for(lambda: "could not start a new copy" in self.output()[0], what="the refused restart")
        self.assertIn("this copy keeps running", self.output()[0])
        self.assertIsNone(first.poll())
        # Still the running instance: a later launch hands its command line over and ends.
        second = subprocess.run([APP], env=self.app_environment(), capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0)
        self.assertIsNone(first.poll())


if __name__ == "__main__":
    unittest.main()
