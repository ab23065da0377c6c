"""The page as a browser tab, through the real window: the session survives restarts, downloads
never lose a file, web notifications and sounds, a page's fullscreen, the web process ending,
and the editor's context menu. Frames of another origin come from 127.0.0.1:3000 (the front end
is localhost:3000); desktop notifications go to a notification server on the private bus."""

import gzip
import io
import json
import math
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import threading
import time
import unittest
import wave
from pathlib import Path

from harness import APP, AppTestCase, RecordingHandler, descendants
from test_preferences import PreferencesCase


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=20)


def send(handler, status, body=b"", headers=()):
    try:
        handler.send_response(status)
        for name, value in headers:
            handler.send_header(name, value)
        handler.send_header("Content-Length", str(len(body)))
        handler.send_header("Cache-Control", "no-store")
        handler.end_headers()
        handler.wfile.write(body)
    except (BrokenPipeError, ConnectionResetError):
        pass  # a refused download is cancelled while its answer is on the way


def attachment(name, body, headers=()):
    """A route that answers with body as an attachment named name (any characters)."""
    quoted = "".join(c if c.isascii() and (c.isalnum() or c in "-._") else "".join(f"%{b:02X}" for b in c.encode())
                     for c in name)
    disposition = f"attachment; filename*=UTF-8''{quoted}"
    return lambda handler: send(handler, 200, body, [("Content-Type", "application/octet-stream"),
                                                     ("Content-Disposition", disposition), *headers])


# The ways a document loads a URL without a click; each, in a frame of another origin, once made
# a download with a "Downloaded" notification.
FORCED_DOWNLOADS = ("navigate", "anchor", "form-post", "form-get", "meta-refresh", "nested-frame",
                    "location-replace")


def command_name(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""


class TabCase(AppTestCase):
    scenario = "browser_tab"

    def start_case(self, case, env=None, **params):
        self.state["params"] = {"case": case, **params}
        return self.start_app(env=env)

    def quit(self):
        # WebKit's helper processes may still write for a moment after the program has gone:
        # wait for them too, so the test's own moves of the data come after.
        helpers = descendants(self.app.pid)
        self.app.send_signal(signal.SIGTERM)
        self.assertEqual(self.app.wait(timeout=30), 0)
        self.app = None
        self.wait_for(lambda: not any(Path(f"/proc/{pid}").exists() for pid in helpers), timeout=30,
                      what="the web processes to end")

    def menu_after_right_click(self, window, x, y):
        """The items of the next context menu, right-clicking at x, y until one comes."""
        count = self.log().count("Context menu:")
        deadline = time.monotonic() + 30
        while self.log().count("Context menu:") == count:
            self.assertLess(time.monotonic(), deadline, "no context menu")
            xdotool("mousemove", "--window", window, str(x), str(y), "click", "3")
            time.sleep(0.5)
        last = [line for line in self.log().splitlines() if line.startswith("Context menu:")][-1]
        return last.split(":", 1)[1].strip().split(" | ")

    def menu_of_the_misspelled_word(self, window):
        """The spelling case's context menu on its first word, "Thsi", closed again."""
        xdotool("windowfocus", "--sync", window)
        xdotool("mousemove", "--window", window, "60", "40", "click", "1")
        items = self.menu_after_right_click(window, 60, 40)
        xdotool("key", "Escape")
        return items

    def click_in_the_window(self):
        """A user's click in the middle of the page, with the window active."""
        window = self.window_id()
        xdotool("windowfocus", "--sync", window)
        xdotool("mousemove", "--window", window, "200", "200", "click", "1")

    def window_id(self):
        def find():
            done = xdotool("search", "--onlyvisible", "--name", "^Tessalune$")
            return done.stdout.split()[0] if done.returncode == 0 and done.stdout.split() else None
        return self.wait_for(find, what="the window on screen")


class WebsiteData(TabCase):
    def setUp(self):
        super().setUp()
        self.state["frontend_routes"] = {"/set-cookie": lambda handler: send(handler, 204, headers=[
            ("Set-Cookie", "session=s3cr3t-session; Max-Age=86400; HttpOnly; Path=/; SameSite=Lax")])}

    def data(self, name):
        """The data and cache directories of the engine: under the identifier now, and under
        the program's name where its own default kept them before."""
        data = Path(self.home, "data", name)
        return data / "website-data" if name == "com.tessalune.app" else data, Path(self.home, "cache", name)

    def wait_for_saved_cookie(self):
        data, _ = self.data("com.tessalune.app")
        def saved():
            return any(b"s3cr3t-session" in path.read_bytes() for path in data.glob("cookies.sqlite*"))
        self.wait_for(saved, timeout=30, what="the cookie on disk")

    def first_root_request_cookie(self, run):
        roots = [headers for path, headers in self.state["request_headers"] if path == "/"]
        return roots[run].get("Cookie", "")

    def test_the_session_survives_restarts_and_the_old_directories_move_over(self):
        session, _ = self.data("com.tessalune.app")
        app_data = session.parent
        config_dir = Path(self.home, "config", "com.tessalune.app")
        # A fresh home: nothing of the program's exists before its first start.
        self.assertFalse(config_dir.exists())
        self.start_case("session", value="first", session_dir=str(session),
                        log_file=str(app_data / "logs" / "tessalune-desktop.log"),
                        settings_file=str(config_dir / "settings.ini"), config_dir=str(config_dir),
                        app_data=str(app_data))
        self.assertIsNone(self.result("stored"))
        # The page cannot reach the session it lives in, nor the log, nor change the settings,
        # nor make the program's directories files, nor write the window state or the engine's
        # names beside its own files.
        probes = self.result("probes")
        for name, outcome in probes.items():
            with self.subTest(name):
                self.assertFalse(outcome.get("ok"), outcome)
                refusal = "Operation not permitted" if name == "dropped" else "forbidden path"
                self.assertIn(refusal, str(outcome.get("value")), outcome)
        self.result("ready")
        self.wait_for_saved_cookie()
        self.quit()
        self.assertFalse((session / "planted.txt").exists())
        self.assertFalse((session / "made").exists())
        self.assertTrue(config_dir.is_dir())
        self.assertFalse((app_data / "cookies.sqlite").exists())
        self.assertNotIn("fullscreen\": true", (config_dir / ".window-state.json").read_text())
        # The setting the page changed after the refused writes was saved.
        self.assertIn("close_to_tray=false", (config_dir / "settings.ini").read_text())
        for directory in self.data("com.tessalune.app"):
            self.assertEqual(stat.S_IMODE(directory.stat().st_mode), 0o700, directory)

        # The HttpOnly cookie goes with the very first request of the next run.
        self.start_case("session", value="second")
        self.assertEqual(self.result("stored", index=1), "first")
        self.assertIn("session=s3cr3t-session", self.first_root_request_cookie(1))
        self.result("ready", index=1)
        self.quit()

        # Data where the engine kept it before: in the application's data directory itself,
        # beside the page's own files, and before that under the program's name (readable by
        # others). Both move over, so nobody is logged out by the move; the page's files stay.
        # An older version kept no record of the move: the simulated layouts have none either.
        (session / ".old-data-move").unlink()
        entries = sorted(entry.name for entry in session.iterdir())
        self.assertIn("cookies.sqlite", entries)
        (app_data / "drafts.json").write_text("{}")
        for entry in session.iterdir():
            entry.rename(app_data / entry.name)
        session.rmdir()
        self.start_case("session", value="third")
        self.assertEqual(self.result("stored", index=2), "second")
        self.assertIn("session=s3cr3t-session", self.first_root_request_cookie(2))
        self.result("ready", index=2)
        self.assertEqual(self.log().count("Moved the website data from"), 1)
        self.quit()
        self.assertEqual(sorted(entry.name for entry in session.iterdir() if entry.name != ".old-data-move"),
                         entries)
        self.assertTrue((app_data / "drafts.json").exists())
        self.assertFalse((app_data / "cookies.sqlite").exists())
        (session / ".old-data-move").unlink()

        for new, old in zip(self.data("com.tessalune.app"), self.data("tessalune-desktop")):
            new.rename(old)
            old.chmod(0o755)
        self.start_case("session", value="fourth")
        self.assertEqual(self.result("stored", index=3), "third")
        self.assertIn("session=s3cr3t-session", self.first_root_request_cookie(3))
        self.result("ready", index=3)
        for old in self.data("tessalune-desktop"):
            self.assertFalse(old.exists(), old)
        for directory in self.data("com.tessalune.app"):
            self.assertEqual(stat.S_IMODE(directory.stat().st_mode), 0o700, directory)
        self.assertEqual(self.log().count("Moved the website data from"), 2)

    def test_a_cookie_database_that_cannot_be_opened_is_moved_aside(self):
        session, _ = self.data("com.tessalune.app")
        session.mkdir(parents=True)
        damaged = b"this is not a database, a crash left it so" * 100
        (session / "cookies.sqlite").write_bytes(damaged)
        self.start_case("session", value="first")
        self.result("ready")
        self.wait_for_saved_cookie()
        self.quit()
        self.assertEqual((session / "cookies.sqlite.corrupt").read_bytes(), damaged)
        self.assertIn("cannot be opened", self.log())
        # The fresh database keeps the session again.
        self.start_case("session", value="second")
        self.result("ready", index=1)
        self.assertIn("session=s3cr3t-session", self.first_root_request_cookie(1))


class Downloads(TabCase):
    def setUp(self):
        super().setUp()
        self.peer = self.start_notification_server()
        self.downloads = Path(self.home, "Downloads")
        self.downloads.mkdir()
        config = Path(self.home, "config")
        config.mkdir()
        (config / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        # The desktop's handler for text files and folders.
        self.handler = RecordingHandler(self.home, ["text/plain", "inode/directory"])
        self.served = 0

        def report(handler):
            self.served += 1
            send(handler, 200, f"server copy {self.served}\n".encode(), [
                ("Content-Type", "text/plain"), ("Content-Disposition", 'attachment; filename="report.txt"')])

        def broken(handler):
            # Promises a megabyte, sends a little, and hangs up.
            handler.send_response(200)
            handler.send_header("Content-Type", "application/octet-stream")
            handler.send_header("Content-Disposition", 'attachment; filename="broken.bin"')
            handler.send_header("Content-Length", str(1 << 20))
            handler.end_headers()
            handler.wfile.write(b"x" * 4096)
            handler.wfile.flush()
            handler.close_connection = True

        self.state["frontend_routes"] = {"/download/report.txt": report, "/download/broken.bin": broken}

    def files(self):
        return sorted(path.name for path in self.downloads.iterdir())

    def test_downloads_never_replace_a_file_and_only_the_front_end_downloads(self):
        (self.downloads / "report.txt").write_bytes(b"the user's own report\n")
        self.start_case("download")
        self.result("ready")
        for number, name in enumerate(("report (1).txt", "report (2).txt")):
            self.step(f"download-{number}", "download", {"href": "/download/report.txt"})
            notification = self.peer.wait_for(lambda n, name=name: n["summary"] == f"Downloaded {name}",
                                              what=f"the notification for {name}")
            self.assertEqual(notification["actions"], {"open": "Open", "show-in-folder": "Show in folder"})
            self.assertEqual((notification["app"], notification["hints"]["category"]),
                             ("Tessalune", "transfer.complete"))
        # The frame of another origin wrote nothing: its refusal is logged before it reports.
        self.step("frame", "frame", {"query": "download=/download/report.txt"})
        self.result("frame-ready")
        self.wait_for_log("A download from http://127.0.0.1:3000 was refused", "the frame's refused download")
        self.assertEqual(self.files(), ["report (1).txt", "report (2).txt", "report.txt"])
        self.assertEqual((self.downloads / "report.txt").read_bytes(), b"the user's own report\n")
        copies = {(self.downloads / name).read_text() for name in ("report (1).txt", "report (2).txt")}
        self.assertEqual(len(copies), 2)
        self.assertTrue(all(copy.startswith("server copy ") for copy in copies), copies)

        # The buttons: "Open" hands the file to its handler; "Show in folder" the folder (no
        # portal or file manager runs on the private bus).
        finished = self.peer.wait_for(lambda n: n["summary"] == "Downloaded report (1).txt")
        self.peer.press(finished, "open")
        self.wait_for(lambda: len(self.handler.launches()) == 1, what="the file opened")
        self.peer.press(finished, "show-in-folder")
        self.wait_for(lambda: len(self.handler.launches()) == 2, what="the folder shown")
        # GIO hands local files to the handler as paths.
        self.assertEqual(self.handler.launches(),
                         [str(self.downloads / "report (1).txt"), str(self.downloads)])

    def test_a_download_that_breaks_off_leaves_no_file(self):
        self.start_case("download")
        self.step("download", "download", {"href": "/download/broken.bin"})
        self.peer.wait_for(lambda n: n["summary"] == "Download failed: broken.bin", what="the failure notification")
        self.wait_for_log("Download of broken.bin failed", "the failure's log line")
        self.assertEqual(self.files(), [])

    def work_files(self):
        work = Path(self.home, "cache", "com.tessalune.app", "downloads")
        return [path for path in work.rglob("*") if path.is_file()] if work.exists() else []

    def test_a_frame_of_another_origin_never_downloads_whatever_its_referrer_policy(self):
        routes = self.state["frontend_routes"]
        frame_page = (Path(__file__).parent / "frontend" / "tab_frame.html").read_bytes()
        # The frame's own policy, from its first byte: no Referer on anything it loads.
        routes["/tab_frame.html"] = lambda handler: send(handler, 200, frame_page, [
            ("Content-Type", "text/html; charset=utf-8"), ("Referrer-Policy", "no-referrer")])
        for technique in FORCED_DOWNLOADS:
            routes[f"/download/forced/{technique}.txt"] = attachment(f"forced-{technique}.txt", b"forced\n")
        self.start_case("download")
        self.result("ready")
        for technique in FORCED_DOWNLOADS:
            target = f"http://localhost:3000/download/forced/{technique}.txt"
            self.step(f"frame-{technique}", "frame", {
                "query": f"technique={technique}&noReferrer=1&target={target}", "referrerPolicy": "no-referrer"})
        for technique in FORCED_DOWNLOADS:
            self.wait_for(lambda t=technique: f"/download/forced/{t}.txt" in self.state["requests"],
                          what=f"the {technique} request")
        self.wait_for_log("A download from a frame was refused (http://localhost:3000)", "the frames' refusals",
                          count=len(FORCED_DOWNLOADS))
        # The front end's own download still comes.
        self.step("download", "download", {"href": "/download/report.txt"})
        self.peer.wait_for(lambda n: n["summary"] == "Downloaded report.txt", what="the front end's download")
        # Last, as it ends the loads of the page itself: a frame navigates the main frame to a
        # download. The engine gives that navigation a Referer of the frame's origin whatever the
        # frame's policy, and the download is refused for it. (Not a step that waits for its
        # answer: the page's own report may be cut off by that navigation.)
        routes["/download/forced/top.txt"] = attachment("forced-top.txt", b"forced\n")
        target = "http://localhost:3000/download/forced/top.txt"
        with self.state["steps_lock"]:
            self.state["steps"].append({"name": "frame-top", "cmd": "frame", "args": {
                "query": f"technique=top&noReferrer=1&target={target}", "referrerPolicy": "no-referrer"}})
        self.wait_for_log("A download from http://localhost:3000 was refused", "the top navigation's refusal")
        self.assertEqual(self.files(), ["report.txt"])
        self.assertEqual([n["summary"] for n in self.peer.notifications], ["Downloaded report.txt"])
        for technique in FORCED_DOWNLOADS:
            referers = [headers.get("Referer") for path, headers in self.state["request_headers"]
                        if path == f"/download/forced/{technique}.txt"]
            self.assertEqual(referers, [None], technique)

    def test_a_front_end_without_referrers_downloads_by_link_and_nothing_planted_in_downloads_is_used(self):
        outside = Path(self.home, "outside.txt")
        (self.downloads / "link.txt.wkdownload").symlink_to(outside)
        (self.downloads / "notes.txt.wkdownload").write_text("the user's own\n")
        self.state["frontend_routes"].update({
            "/download/link.txt": attachment("link.txt", b"link contents\n"),
            "/download/notes.txt": attachment("notes.txt", b"notes contents\n"),
        })
        self.start_case("download", noReferrer=True)
        self.result("ready")
        # A link with the download attribute, which the engine honours only for the front end's
        # own document, downloads with no Referer.
        self.step("download-link.txt", "download", {"href": "/download/link.txt"})
        self.peer.wait_for(lambda n: n["summary"] == "Downloaded link.txt", what="link.txt downloaded")
        # A navigation of the main frame to an attachment with no Referer is what a frame of
        # another origin can cause too: it lands nothing. (Not waited for as a step: the
        # navigation may cut off the page's own report of it.)
        with self.state["steps_lock"]:
            self.state["steps"].append({"name": "download-notes.txt", "cmd": "navigate",
                                        "args": {"href": "/download/notes.txt"}})
        self.wait_for_log("A download from http://localhost:3000 was refused", "the navigation's refusal")
        self.assertEqual([headers.get("Referer") for path, headers in self.state["request_headers"]
                          if path.startswith("/download/")], [None, None])
        self.assertEqual(self.files(), ["link.txt", "link.txt.wkdownload", "notes.txt.wkdownload"])
        self.assertFalse((self.downloads / "link.txt").is_symlink())
        self.assertEqual((self.downloads / "link.txt").read_bytes(), b"link contents\n")
        self.assertFalse(outside.exists())
        self.assertTrue((self.downloads / "link.txt.wkdownload").is_symlink())
        self.assertEqual((self.downloads / "notes.txt.wkdownload").read_text(), "the user's own\n")
        work = Path(self.home, "cache", "com.tessalune.app", "downloads")
        self.assertEqual(stat.S_IMODE(work.stat().st_mode), 0o700)
        self.assertEqual(list(work.iterdir()), [])
        self.assertEqual([n["summary"] for n in self.peer.notifications], ["Downloaded link.txt"])

    def test_a_clicked_frame_of_another_origin_lands_no_file(self):
        # One click in an embedded player of another origin, and then whatever it does with it:
        # the top window sent to an attachment with no Referer by a link (and again 2.5 s later
        # with no new click) or a form, the top window by its name, a new window.
        routes = self.state["frontend_routes"]
        browser = RecordingHandler(self.home, ["text/plain", "inode/directory", "x-scheme-handler/http"])
        # Each technique, the requests it makes of the front end's server (a new window's goes
        # to the user's browser, if the engine makes one at all, not to the server), and how
        # often it is refused.
        cases = (("anchor", 2, 2), ("form", 1, 1), ("named", 1, 1), ("open", 0, 0))
        for number, (technique, requests, refusals) in enumerate(cases):
            with self.subTest(technique):
                target = f"/download/clicked/{technique}.txt"
                later = f"/download/clicked/{technique}-later.txt"
                routes[target] = attachment(f"clicked-{technique}.txt", b"clicked\n")
                routes[later] = attachment(f"clicked-{technique}-later.txt", b"clicked later\n")
                self.start_case("click-download-frame", query=f"way={technique}"
                                f"&target=http://localhost:3000{target}&later=http://localhost:3000{later}")
                try:
                    self.result("ready", index=number)
                    self.result("frame-ready", index=number)
                    self.click_in_the_window()
                    clicked = self.result("frame-clicked", index=number)
                    self.assertEqual(clicked["way"], technique)
                    self.wait_for(lambda: sum(path in (target, later) for path in self.state["requests"]) >= requests,
                                  timeout=30, what=f"the {technique} requests")
                    if refusals:
                        self.wait_for_log("A download from http://localhost:3000 was refused", "the refusals",
                                          count=refusals)
                    if clicked["opened"]:
                        # A window the engine made goes to the user's browser, never to a download.
                        self.wait_for(lambda: browser.launches(), what="the new window handed to the browser")
                        self.assertEqual(browser.launches(), [f"http://localhost:3000{target}"])
                    self.assertEqual(self.files(), [], technique)
                    self.assertEqual([n for n in self.peer.notifications if n["summary"].startswith("Downloaded")],
                                     [])
                finally:
                    self.stop_app()

    def test_long_names_and_compressed_bodies_arrive_whole(self):
        cjk = "報" * 85 + ".txt"  # 259 bytes: shortened to fit, the extension kept
        ascii_name = "a" * 246 + ".txt"  # 250 bytes: as it is
        table = b"name,count\nalpha,1\n"
        gzipped = [("Content-Encoding", "gzip")]
        self.state["frontend_routes"].update({
            "/download/cjk": attachment(cjk, b"cjk\n"),
            "/download/ascii": attachment(ascii_name, b"ascii\n"),
            "/download/hello": attachment("hello.txt", gzip.compress(b"hello world\n"), gzipped),
            "/download/table": attachment("table.csv", gzip.compress(table), gzipped),
        })
        self.start_case("download")
        self.result("ready")
        cases = (("/download/cjk", "報" * 83 + ".txt", b"cjk\n"), ("/download/ascii", ascii_name, b"ascii\n"),
                 ("/download/hello", "hello.txt", b"hello world\n"), ("/download/table", "table.csv", table))
        for href, name, body in cases:
            self.step(f"download-{href}", "download", {"href": href})
            self.peer.wait_for(lambda n, name=name: n["summary"] == f"Downloaded {name}", what=f"{href} downloaded")
            self.assertEqual((self.downloads / name).read_bytes(), body, href)
        self.assertEqual([n["summary"] for n in self.peer.notifications if "failed" in n["summary"]], [])

    def test_what_would_run_is_offered_only_in_its_folder(self):
        elf = b"\x7fELF\x02\x01\x01" + bytes(9)
        self.state["frontend_routes"].update({
            "/download/entry": attachment("Invoice.desktop", b"[Desktop Entry]\nType=Application\nExec=true\n"),
            "/download/program": attachment("photo.jpg", elf),
            # Known to the desktop by its content type alone, and a desktop entry behind 40 KB.
            "/download/jnlp": attachment("launch.jnlp", b'<?xml version="1.0"?>\n<jnlp spec="1.0+"></jnlp>\n'),
            "/download/padded": attachment("notes.txt", b"\n" * 40000 + b"[Desktop Entry]\nType=Application\n"),
        })
        self.start_case("download")
        self.result("ready")
        for href, name in (("/download/entry", "Invoice.desktop"), ("/download/program", "photo.jpg"),
                           ("/download/jnlp", "launch.jnlp"), ("/download/padded", "notes.txt")):
            self.step(f"download-{name}", "download", {"href": href})
            notification = self.peer.wait_for(lambda n, name=name: n["summary"] == f"Downloaded {name}",
                                              what=f"{name} downloaded")
            self.assertEqual(notification["actions"], {"show-in-folder": "Show in folder"}, name)

    def test_a_burst_of_downloads_gives_a_few_notifications_and_one_summary(self):
        count = 30
        self.start_case("download")
        self.result("ready")
        for number in range(count):
            self.step(f"download-{number}", "download", {"href": "/download/report.txt"})
            self.wait_for(lambda: self.served == number + 1, what=f"download {number} requested")
        self.wait_for(lambda: len(self.files()) == count, what="every file saved")

        def summarised():
            return sum(int(n["summary"].split()[1]) for n in self.peer.notifications
                       if n["summary"].startswith("and ") and n["summary"].endswith(" more downloads"))
        self.wait_for(lambda: summarised() == count - 5, timeout=60, what="the summary")
        shown = [n for n in self.peer.notifications if n["summary"].startswith("Downloaded ")]
        self.assertEqual(len(shown), 5, [n["summary"] for n in self.peer.notifications])
        summary = next(n for n in self.peer.notifications if n["summary"].startswith("and "))
        self.assertEqual(summary["actions"], {"show-in-folder": "Show in folder"})

    def test_quitting_in_the_middle_of_a_download_leaves_nothing(self):
        release = threading.Event()
        self.addCleanup(release.set)

        def endless(handler):
            handler.send_response(200)
            handler.send_header("Content-Type", "application/octet-stream")
            handler.send_header("Content-Disposition", 'attachment; filename="endless.bin"')
            handler.send_header("Content-Length", str(1 << 24))
            handler.end_headers()
            try:
                handler.wfile.write(b"x" * 65536)
                handler.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                return
            release.wait(60)

        self.state["frontend_routes"]["/download/endless.bin"] = endless
        self.start_case("download")
        self.result("ready")
        self.step("download", "download", {"href": "/download/endless.bin"})
        self.wait_for(lambda: any(path.stat().st_size > 0 for path in self.work_files()),
                      what="the first bytes written")
        self.quit()
        self.assertEqual(self.files(), [])
        self.assertEqual(self.work_files(), [])

        # What a run that was killed left behind goes at the next start.
        leftover = Path(self.home, "cache", "com.tessalune.app", "downloads", "Xy12Zw")
        leftover.mkdir()
        (leftover / "download.wkdownload").write_bytes(b"x" * 4096)
        self.start_case("download")
        self.result("ready", index=1)
        self.assertFalse(leftover.exists())


class WebNotifications(TabCase):
    def setUp(self):
        super().setUp()
        self.peer = self.start_notification_server()

    def test_the_front_end_notifies_through_the_desktop_and_other_origins_are_denied(self):
        self.start_case("notification")
        self.assertEqual(self.result("permission"), {"permission": "granted", "query": "granted"})
        first = self.peer.wait_for(lambda n: n["summary"] == "Hello from the page", what="the page's notification")
        self.assertEqual((first["app"], first["icon"]), ("Tessalune", "tessalune"))
        # The server reads markup: the page's text stays text.
        self.assertEqual(first["body"], "&lt;b&gt;bold&lt;/b&gt; &amp; co")
        # Asking again, without a click and then from one, keeps the permission the front end has.
        self.result("button")
        self.click_in_the_window()
        self.assertEqual(self.result("asked"), {"asked": "granted", "withCallback": "granted", "afterClick": "granted",
                                                "permission": "granted", "state": "granted"})
        # A click brings the window back from the tray and reaches the page's onclick.
        self.xwin("close")
        self.wait_for(lambda: self.xwin("info")[1].startswith("unmapped"), what="hidden window")
        self.peer.press(first, "default")
        self.assertTrue(self.result("clicked"))
        self.wait_for(lambda: self.xwin("info")[1].startswith("mapped"), what="the window back")
        # The same tag replaces it: the first leaves the desktop and the second shows.
        again = self.peer.wait_for(lambda n: n["summary"] == "Hello again", what="the replacing notification")
        self.peer.wait_closed(first["id"])
        # Dismissed on the desktop, it is closed in the page too.
        self.peer.dismiss(again)
        self.assertEqual(self.result("closed"), "Hello again")
        # A frame of another origin is refused and raises nothing. (Its permissions.query reads the
        # top document's state: the engine asks the shell for the front end's origin there.)
        self.step("frame", "frame")
        frame = self.result("frame-permission")
        self.assertEqual(frame["asked"], "denied")
        self.assertNotEqual(frame["permission"], "granted")
        self.step("marker", "marker")
        self.peer.wait_for(lambda n: n["summary"] == "Marker", what="the marker notification")
        self.assertEqual([n for n in self.peer.notifications if n["summary"] == "From the frame"], [])


    def test_a_burst_of_page_notifications_gives_a_few_and_one_summary(self):
        self.start_case("notification-burst", count=40)
        self.result("raised")
        # The summary names the latest of the 35 held back and counts the others.
        summary = self.peer.wait_for(lambda n: n["body"] == "and 34 more", timeout=60, what="the summary")
        self.assertEqual(summary["summary"], "Message 39")
        shown = [n["summary"] for n in self.peer.notifications if n["body"] == ""]
        self.assertEqual(shown, [f"Message {i}" for i in range(5)])

    def test_sender_only_keeps_the_page_s_text_from_the_server(self):
        # Chosen in Preferences (test_preferences.py drives the window); here only the file.
        settings = Path(self.home) / "config" / "com.tessalune.app" / "settings.ini"
        settings.parent.mkdir(parents=True)
        settings.write_text("[notifications]\ncontent=sender_only\n")
        self.start_case("notification")
        first = self.peer.wait_for(lambda n: n["summary"] == "Hello from the page", what="the page's notification")
        self.assertEqual(first["body"], "")
        # Still the page's own notification: a click reaches its onclick.
        self.peer.press(first, "default")
        self.assertTrue(self.result("clicked"))


def silent_wav():
    buffer = io.BytesIO()
    with wave.open(buffer, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(8000)
        out.writeframes(b"".join(struct.pack("<h", int(800 * math.sin(i / 10))) for i in range(4000)))
    return buffer.getvalue()


class Sound(TabCase):
    def test_a_sound_plays_without_a_click(self):
        wav = silent_wav()
        self.state["frontend_routes"] = {
            "/sound.wav": lambda handler: send(handler, 200, wav, [("Content-Type", "audio/wav")])}
        self.start_case("sound")
        self.assertEqual(self.result("sound"), "played")


class Fullscreen(TabCase):
    def state_file(self):
        return Path(self.home, "config", "com.tessalune.app", ".window-state.json")

    def last(self, name):
        return self.result(name, index=self.results.count(name) - 1)

    def go_fullscreen(self, index):
        window = self.window_id()
        xdotool("mousemove", "--window", window, "200", "200", "click", "1")
        self.assertTrue(self.result("fullscreen", index=index))

    def notice_on_screen(self):
        """Whether the notice's dark box is drawn above the page's light button, read back from
        the X server: a strip of the box's top padding, at the top centre of the window."""
        window = self.window_id()
        width = int(re.search(r"Geometry: (\d+)x", xdotool("getwindowgeometry", window).stdout).group(1))
        done = subprocess.run(["import", "-window", window, "-crop", f"60x6+{width // 2 - 30}+27", "-colorspace",
                               "Gray", "-format", "%[fx:mean]", "info:"], capture_output=True, text=True, timeout=20)
        return done.returncode == 0 and float(done.stdout.split()[0]) < 0.4

    def test_a_pages_fullscreen_is_left_on_hiding_and_never_restored(self):
        self.start_case("fullscreen")
        self.result("ready")
        # Under Xvfb no window manager runs, so the window itself never changes size: what is
        # checked is the page's own state and the saved window state.
        self.go_fullscreen(0)
        # Hidden to the tray, the page's fullscreen ends, and the page hears of it (a hidden page
        # renders nothing, so it hears once it shows again).
        self.xwin("close")
        self.wait_for(lambda: self.xwin("info")[1].startswith("unmapped"), what="hidden window")
        subprocess.run([APP], env=self.app_environment(), capture_output=True, timeout=30, check=True)
        self.assertFalse(self.result("fullscreen", index=1))

        # Fullscreen again when the program ends: not saved, not restored.
        self.go_fullscreen(2)
        self.quit()
        self.assertFalse(json.loads(self.state_file().read_text())["main"]["fullscreen"])
        self.start_case("fullscreen")
        self.result("ready", index=1)
        # Leaving it as the program ends may reach the page before the program has gone, or
        # not; nothing after that puts the new page into fullscreen.
        reports = [self.result("fullscreen", index=i) for i in range(self.results.count("fullscreen"))]
        self.assertEqual(reports[:3], [True, False, True])
        self.assertNotIn(True, reports[3:])


    def test_entering_shows_how_to_leave_and_esc_keeps_the_page_out_until_a_click(self):
        notice = 'showing "Press Esc to leave full screen"'
        self.start_case("fullscreen")
        self.result("ready")
        self.go_fullscreen(0)
        self.wait_for_log(notice, "the notice")
        # On screen, not only in the log; the notice shows for four seconds.
        self.wait_for(self.notice_on_screen, timeout=3, what="the notice on screen")
        window = self.window_id()
        xdotool("windowfocus", "--sync", window)
        xdotool("key", "Escape")
        self.assertFalse(self.result("fullscreen", index=1))
        self.wait_for(lambda: not self.notice_on_screen(), what="the notice gone with the fullscreen")
        # The next key the user presses is the page's gesture to go back: the window stays as it
        # is and the document is sent out again.
        xdotool("key", "a")
        self.assertEqual(self.result("key-request")["key"], "a")
        self.wait_for_log("The page asked for fullscreen again after Esc", "the refusal")
        self.wait_for(lambda: self.results.count("fullscreen") % 2 == 0 and not self.last("fullscreen"),
                      what="the page out of fullscreen")
        self.assertEqual(self.log().count("Press Esc to leave full screen"), 1)
        # A click lets it back, and the notice shows again.
        self.go_fullscreen(self.results.count("fullscreen"))
        self.wait_for_log(notice, "the second notice", count=2)


class CrashedPage(TabCase):
    def kill_web_processes(self):
        """Kills every web process of the app (a spare one too), as a crash would."""
        pids = [pid for pid in descendants(self.app.pid) if command_name(pid).startswith("WebKitWebProces")]
        self.assertTrue(pids, "no web process")
        for pid in pids:
            os.kill(pid, signal.SIGKILL)

    def web_processes(self):
        return [pid for pid in descendants(self.app.pid) if command_name(pid).startswith("WebKitWebProces")]

    def crash_until_stopped(self, ready_before):
        """Ends the web process until the stopped page shows: reloads come after 0, 3 and 15 s."""
        for index in range(ready_before, ready_before + 3):
            self.kill_web_processes()
            self.result("ready", index=index, timeout=60)
        self.kill_web_processes()
        self.wait_for_log("more than 3 times within 10 minutes; showing the stopped page", "the stopped page",
                          count=self.log().count("showing the stopped page") + 1)

    def reload_from_the_stopped_page(self, count):
        # Reload has the keyboard focus on the stopped page.
        deadline = time.monotonic() + 60
        while self.log().count("as asked from the stopped page") < count:
            self.assertLess(time.monotonic(), deadline, "Reload never reached the shell")
            subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tessalune$", "windowfocus", "key",
                            "Return"], timeout=10, capture_output=True)
            time.sleep(0.5)

    def test_the_front_end_comes_back_after_a_crash_and_a_crash_loop_stops(self):
        self.start_case("crash")
        self.result("ready")
        self.kill_web_processes()
        self.result("ready", index=1, timeout=60)
        self.wait_for_log("The page's web process ended (it crashed); loading the front end again", "the reload")
        # Events reach the new document's listeners.
        done = subprocess.run([APP, "tessalune://after-crash"], env=self.app_environment(),
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.result("deep-link"), '["tessalune://after-crash"]')

        # Three more: the second and third reloads wait 3 and 15 s, the fourth end within ten
        # minutes shows the stopped page, and Reload there brings the front end back.
        self.kill_web_processes()
        self.result("ready", index=2, timeout=60)
        self.wait_for_log("loading the front end again in 3 s", "the first back-off")
        self.kill_web_processes()
        self.result("ready", index=3, timeout=60)
        self.wait_for_log("loading the front end again in 15 s", "the second back-off")
        self.kill_web_processes()
        self.wait_for_log("more than 3 times within 10 minutes; showing the stopped page", "the stopped page")
        self.assertEqual(self.log().count("loading the front end again"), 3)
        self.reload_from_the_stopped_page(1)
        self.result("ready", index=4, timeout=60)

        # Stopped again, the stopped page's own process ending starts nothing more.
        self.crash_until_stopped(ready_before=5)
        roots = self.state["requests"].count("/")
        self.wait_for_log("The stopped page is shown", "the stopped page on screen", count=2)
        self.kill_web_processes()
        self.wait_for_log("the page stays stopped until the user reloads it", "the end after the stop")
        self.assertEqual(self.state["requests"].count("/"), roots)
        self.assertEqual(self.log().count("loading the front end again"), 6)
        self.assertEqual(self.results.count("ready"), 8)


# Owns the clipboard with a small image, as a screenshot tool would, until it is ended.
CLIPBOARD_OWNER = """
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GdkPixbuf, Gtk
image = GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, False, 8, 16, 16)
image.fill(0xCC3300FF)
Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_image(image)
print("owned", flush=True)
Gtk.main()
"""

# Owns the clipboard with a password, as a password manager would, until it is ended.
CLIPBOARD_TEXT_OWNER = """
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk
Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_text("hunter2", -1)
print("owned", flush=True)
Gtk.main()
"""


class Clipboard(TabCase):
    def own_clipboard(self, program):
        owner = subprocess.Popen(["/usr/bin/python3", "-c", program], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (owner.kill(), owner.wait(), owner.stdout.close()))
        self.assertEqual(owner.stdout.readline().strip(), "owned")

    def test_an_image_on_the_clipboard_reaches_the_page_while_the_window_is_active(self):
        self.own_clipboard(CLIPBOARD_OWNER)
        self.start_case("clipboard")
        self.result("ready")
        self.click_in_the_window()
        items = self.result("clipboard")
        self.assertIsInstance(items, list, items)
        png = [item for item in items if item["type"] == "image/png"]
        self.assertTrue(png and png[0]["png"] and png[0]["size"] > 0, items)
        self.assertIn("Permission for clipboard-read from http://localhost:3000: allowed", self.log())

    def test_a_frame_of_another_origin_that_is_clicked_cannot_read_the_clipboard(self):
        self.own_clipboard(CLIPBOARD_TEXT_OWNER)
        self.start_case("clipboard-frame")
        self.result("ready")
        self.result("frame-ready")
        self.click_in_the_window()
        reads = self.result("frame-clipboard")
        for name, outcome in reads.items():
            with self.subTest(name):
                self.assertEqual(outcome, {"ok": False, "value": "NotAllowedError"})
        self.assertIn("Permission for clipboard-read from another origin: denied", self.log())
        self.assertNotIn("hunter2", json.dumps(reads))


class Microphone(TabCase):
    extra_env = {"TESSALUNE_MOCK_CAPTURE_DEVICES": "1"}

    def questions(self):
        """The program's visible windows other than the main one: its question dialogs."""
        done = xdotool("search", "--onlyvisible", "--class", "tessalune")
        return [window for window in done.stdout.split()
                if xdotool("getwindowname", window).stdout.strip() != "Tessalune"]

    def test_the_microphone_is_asked_for_once_and_the_answer_holds(self):
        self.start_case("microphone")
        self.result("ready")
        self.wait_for_log("Permission for microphone from http://localhost:3000: asks the user", "the question")
        # One question for both requests; Allow by its mnemonic.
        questions = self.wait_for(self.questions, what="the question on screen")
        self.assertEqual(len(questions), 1, questions)
        xdotool("windowfocus", "--sync", questions[0])
        xdotool("key", "--clearmodifiers", "alt+a")
        self.assertEqual(self.result("both"), ["allowed", "allowed"])
        self.assertEqual(self.result("again"), "allowed")
        self.assertEqual(self.log().count("Permission for microphone"), 2)  # asks the user, then allowed


class Spelling(TabCase):
    # The start-up trace tells when the spelling languages are set, which loads the dictionaries.
    extra_env = {"LANGUAGE": "en_US", "TESSALUNE_LOG_CONTEXT_MENU": "1", "TESSALUNE_STARTUP_TRACE": "1"}
    LOADED = "spelling languages set"

    def test_the_dictionary_loads_at_the_first_focus_and_the_menu_offers_a_suggestion_and_no_navigation(self):
        self.start_case("spelling")
        self.result("ready")
        window = self.window_id()
        xdotool("windowfocus", "--sync", window)
        # On the page itself a browser offers Back, Forward, Reload: none of them is left, so no
        # menu shows at all. The menu has come and gone through the window after the page's
        # load, and no field has had the focus: no dictionary is loaded.
        self.assertEqual(self.menu_after_right_click(window, 200, 600), [""])
        xdotool("key", "Escape")
        self.assertNotIn(self.LOADED, self.output()[1])
        # The first click in the field loads it, and its words are checked.
        xdotool("mousemove", "--window", window, "60", "40", "click", "1")
        self.wait_for(lambda: self.LOADED in self.output()[1], what="the dictionary loaded at the first focus")
        items = self.menu_of_the_misspelled_word(window)
        self.assertIn("spelling-guess:This", items)
        self.assertIn("paste", items)
        # Only an editor's items: no stock item outside the allow list.
        self.assertEqual([item for item in items if item.startswith("stock-")], [], items)
        self.assertEqual(self.output()[1].count(self.LOADED), 1)


class SpellingFromPreferences(TabCase, PreferencesCase):
    # Spanish has neither a dictionary nor a catalogue here: the page starts with no spell
    # checking at all, and Preferences is in English.
    extra_env = {"LANGUAGE": "es", "TESSALUNE_LOG_CONTEXT_MENU": "1"}

    def test_a_language_chosen_in_preferences_checks_the_spelling_at_once(self):
        self.start_case("spelling")
        self.result("ready")
        window = self.window_id()
        self.assertNotIn("spelling-guess:This", self.menu_of_the_misspelled_word(window))
        preferences = self.open_preferences_by_key()
        # Alt+L: the spelling language; End: the last dictionary, the only one installed.
        self.keys(preferences, "alt+l", "End")
        self.wait_for(lambda: self.settings().get("spelling", "languages", fallback=None) == "en_US;",
                      what="the language in the settings")
        self.xwin("close", "Preferences")
        self.assertIn("spelling-guess:This", self.menu_of_the_misspelled_word(window))


class OpenLink(TabCase):
    extra_env = {"TESSALUNE_LOG_CONTEXT_MENU": "1"}

    def test_open_link_from_the_menu_opens_another_origin_in_the_browser(self):
        browser = RecordingHandler(self.home, ["x-scheme-handler/https"])

        self.start_case("link")
        self.result("ready")
        window = self.window_id()
        items = self.menu_after_right_click(window, 200, 40)
        self.assertEqual(items[0], "open-link", items)
        self.assertIn("download-link", items)
        self.assertIn("copy-link", items)
        # The first item, by the keyboard.
        xdotool("key", "Down", "Return")
        self.wait_for(lambda: browser.launches(), what="the link handed to the browser")
        self.assertEqual(browser.launches(), ["https://example.test/from-the-menu"])
        self.assertEqual(self.state["requests"].count("/"), 1)


if __name__ == "__main__":
    unittest.main()
