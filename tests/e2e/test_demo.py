"""The demo service: its backend answers what the background sync parses, and its front end
loads in the real application and gets answers from the shell."""

import http.client
import importlib.util
import json
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import harness
from harness import AppTestCase, RecordingHandler

DEMO = Path(__file__).resolve().parents[2] / "demo"


def _load(name):
    found = importlib.util.spec_from_file_location(f"demo_{name}", DEMO / f"{name}.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


backend = _load("backend")
frontend = _load("frontend")


def is_json_integer(value):
    return isinstance(value, int) and not isinstance(value, bool)


class Client:
    """Requests as the background sync sends them: GET with the session in a Cookie header."""

    def __init__(self, port):
        self.port = port

    def request(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            data = None if body is None else json.dumps(body)
            connection.request(method, path, body=data, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def sign_in(self, name):
        status, headers, body = self.request("POST", "/api/session", {"name": name})
        assert status == 200, status
        return json.loads(body), headers

    def get(self, path, session):
        headers = {} if session is None else {"Cookie": "session=" + session}
        status, _, body = self.request("GET", path, headers=headers)
        return status, body


class DemoBackendSyncApi(unittest.TestCase):
    """Runs on a port of its own, so it does not need the e2e suite's fixed ports."""

    def setUp(self):
        # A timer that never fires on its own; the test adds messages itself with tick().
        self.server, self.stop = backend.serve(0, tick_secs=0, seed=7)
        self.demo = self.server.demo
        self.client = Client(self.server.server_address[1])

    def tearDown(self):
        self.stop.set()
        self.server.shutdown()
        self.server.server_close()

    def test_health_channels_and_key_bundle_have_the_shapes_the_sync_cycle_reads(self):
        status, _ = self.client.get("/health", None)
        self.assertEqual(status, 200)

        answer, headers = self.client.sign_in("Ada Lovelace")
        self.assertEqual(answer["user_id"], "user-ada-lovelace")
        self.assertIn("session=" + answer["session"], headers["Set-Cookie"])
        session, user_id = answer["session"], answer["user_id"]

        status, body = self.client.get("/api/channels", session)
        self.assertEqual(status, 200)
        channels = json.loads(body)
        self.assertIsInstance(channels, list)
        self.assertEqual([c["id"] for c in channels], ["general", "random", "design", "release"])
        for channel in channels:
            self.assertTrue(is_json_integer(channel["unread_count"]) and channel["unread_count"] >= 0, channel)
            self.assertIsInstance(channel["id"], str)
            self.assertIsInstance(channel["name"], str)
        # What arrived while nobody was signed in is unread for the first user; the backlog is not.
        self.assertEqual(sum(c["unread_count"] for c in channels), backend.FRESH_MESSAGES)

        counts = []
        for _ in range(4):
            status, body = self.client.get("/api/keys/bundle/" + user_id, session)
            self.assertEqual(status, 200)
            bundle = json.loads(body)
            self.assertIsInstance(bundle, dict)
            self.assertTrue(is_json_integer(bundle["one_time_pre_key_count"]))
            counts.append(bundle["one_time_pre_key_count"])
        # Every fetch uses up a key, so a running sync sees the count fall below the threshold of 10.
        self.assertEqual(counts, [12, 11, 10, 9])

    def test_unread_grows_with_new_messages_and_mark_read_clears_one_channel(self):
        session = self.client.sign_in("Bo")[0]["session"]
        with self.demo.lock:
            for _ in range(5):
                self.demo.tick()
        unread = {c["id"]: c["unread_count"] for c in json.loads(self.client.get("/api/channels", session)[1])}
        self.assertEqual(sum(unread.values()), backend.FRESH_MESSAGES + 5)

        busiest = max(unread, key=unread.get)
        status, _, _ = self.client.request("POST", f"/api/channels/{busiest}/read",
                                           headers={"Authorization": "Bearer " + session})
        self.assertEqual(status, 200)
        after = {c["id"]: c["unread_count"] for c in json.loads(self.client.get("/api/channels", session)[1])}
        self.assertEqual(after[busiest], 0)
        self.assertEqual({k: v for k, v in after.items() if k != busiest},
                         {k: v for k, v in unread.items() if k != busiest})

    def test_api_needs_a_session_and_health_can_be_made_to_fail(self):
        for session in (None, "", "not-a-session"):
            with self.subTest(session=session):
                self.assertEqual(self.client.get("/api/channels", session)[0], 401)
                self.assertEqual(self.client.get("/api/keys/bundle/user-x", session)[0], 401)
        session = self.client.sign_in("Cy")[0]["session"]
        status, _, _ = self.client.request("POST", "/api/demo/health", {"healthy": False},
                                           headers={"Cookie": "session=" + session})
        self.assertEqual(status, 200)
        self.assertEqual(self.client.get("/health", None)[0], 503)

    def test_bad_request_bodies_are_refused_with_400(self):
        session = self.client.sign_in("Di")[0]["session"]
        auth = {"Authorization": "Bearer " + session}
        for path, body in (("/api/keys/replenish", {"count": "lots"}),
                           ("/api/keys/replenish", {"count": True}),
                           ("/api/channels/general/messages", {"text": "   "}),
                           ("/api/demo/health", {"healthy": "no"}),
                           ("/api/session", [1, 2])):
            with self.subTest(path=path, body=body):
                status, _, _ = self.client.request("POST", path, body, headers=auth)
                self.assertEqual(status, 400)


class DemoBackendUnderTheSyncCycle(AppTestCase):
    """The shell's own background sync against the demo backend: one cycle reads its health,
    channels and key bundle with the session cookie and reports what it found."""

    scenario = "demo_sync"

    def setUp(self):
        super().setUp()
        if not harness.APP:
            return
        # The demo backend takes the place of the harness's test backend on the same port.
        self.backend.shutdown()
        self.backend.server_close()
        self.backend, self.demo_stop = backend.serve(8080, tick_secs=0)

    def tearDown(self):
        if hasattr(self, "demo_stop"):
            self.demo_stop.set()
        super().tearDown()

    def test_one_cycle_reports_the_demo_channels_and_its_low_pre_keys(self):
        self.start_app()
        report = self.result("demo-sync", timeout=60)
        self.assertEqual(report["start"], {"ok": True, "value": None})
        self.assertEqual(report["stop"], {"ok": True, "value": None})
        with self.backend.demo.lock:
            expected = [{"channel_id": c["id"], "channel_name": c["name"], "unread_count": c["unread_count"]}
                        for c in self.backend.demo.channel_list(report["user"]["user_id"]) if c["unread_count"] > 0]
        total = backend.FRESH_MESSAGES
        self.assertEqual(report["events"], [
            ["tessalune:unread-count", {"total": total, "channels": expected}],
            ["tessalune:bg-sync", {"event_type": "new_messages", "detail": f"{total} new messages"}],
            ["tessalune:bg-sync", {"event_type": "keys_need_refresh", "detail": "Pre-keys running low"}],
            ["tessalune:bg-sync", {"event_type": "sync_complete", "detail": ""}],
        ])
        # The cycle's bundle request claimed one of the five keys.
        with self.backend.demo.lock:
            self.assertEqual(self.backend.demo.bundles[report["user"]["user_id"]], 4)


# Plays the user on the demo page: presses the buttons of every panel in turn, each once the
# previous one has finished (the page disables a button while its command runs).
DRIVER = """
(async () => {
    const until = (condition) => new Promise((resolve) => {
        const poll = () => (condition() ? resolve() : setTimeout(poll, 50));
        poll();
    });
    await until(() => document.body.dataset.ready === "true");
    const press = async (id) => {
        const control = document.getElementById(id);
        control.click();
        await until(() => !control.disabled);
    };
    for (const id of ["sync-start", "sync-stop", "notify-permission", "notify-test", "write-log", "copy-invite",
                      "paste", "deep-link-current", "save-window", "autostart", "open-site", "health-check"]) {
        await press(id);
    }
})();
"""


# Presses the browser-tab card's buttons once the page is ready.
TAB_DRIVER = """
(async () => {
    const until = (condition) => new Promise((resolve) => {
        const poll = () => (condition() ? resolve() : setTimeout(poll, 50));
        poll();
    });
    await until(() => document.body.dataset.ready === "true");
    for (const id of ["download-invite", "web-notification"]) {
        document.getElementById(id).click();
        await until(() => !document.getElementById(id).disabled);
    }
})();
"""


class DriverHandler(frontend.Handler):
    """The demo front end with the driver script added to its page."""

    driver = DRIVER

    def do_GET(self):
        if self.path == "/driver.js":
            return self._reply(self.driver.encode(), "text/javascript; charset=utf-8")
        if self.path in ("/", "/index.html"):
            page = (DEMO / "web" / "index.html").read_text()
            return self._reply(page.replace("</body>", '<script src="/driver.js"></script></body>').encode(),
                               "text/html; charset=utf-8")
        return super().do_GET()

    def _reply(self, body, content_type):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class DemoInTheApp(AppTestCase):
    """The real application with the demo front end and backend on the shared ports 3000/8080."""

    def setUp(self):
        if not harness.APP:
            self.skipTest("TESSALUNE_APP is not set")
        self.backend, self.backend_stop = backend.serve(8080, tick_secs=0)
        handler = None
        if "every_panel" in self.id():
            handler = DriverHandler
        elif "browser_tab" in self.id():
            handler = type("TabDriverHandler", (DriverHandler,), {"driver": TAB_DRIVER})
        self.frontend = frontend.serve(3000, handler=handler)
        self.home = tempfile.mkdtemp(prefix="tessalune-demo-e2e-")
        self.app = None

    def tearDown(self):
        self.stop_app()
        self.backend_stop.set()
        for server in (self.backend, self.frontend):
            server.shutdown()
            server.server_close()
        shutil.rmtree(self.home, ignore_errors=True)

    def console(self):
        # WebKit writes the page's console messages to standard error.
        return self.output()[1]

    def wait_for_console(self, text, what, timeout=30):
        try:
            self.wait_for(lambda: text in self.console(), timeout=timeout, what=what)
        except AssertionError:
            out, err = self.output()
            raise AssertionError(f"{what}: no {text!r}; app stdout:\n{out[-4000:]}\napp stderr:\n{err[-3000:]}") from None

    def test_the_front_end_loads_signs_in_and_the_shell_answers_its_commands(self):
        # 127.0.0.1 instead of the default localhost: the page can only talk to this address if it
        # took it from the shell's answer to get_backend_url.
        self.start_app(env={"TESSALUNE_BACKEND_URL": "http://127.0.0.1:8080"})
        self.wait_for_console("[demo] get_backend_url → http://127.0.0.1:8080", "the page's get_backend_url answer",
                              timeout=60)
        # Signed in, the page hands the unread total of the demo's channels to the tray, and the
        # shell takes it.
        self.wait_for_console("[demo] set_tray_unread → null", "the unread total handed to the tray")
        out = self.console()
        self.assertIn("[demo] is_dev_build → true", out)
        self.assertIn("[demo] keyring_is_available → ", out)
        self.assertIn('[demo] get_available_servers → [{"id":"production"', out)
        # The page signed in with the backend the shell named and shows the demo's channels.
        with self.backend.demo.lock:
            users = [user["user_id"] for user in self.backend.demo.sessions.values()]
        self.assertEqual(users, ["user-alex"])

        # A link handed to a second launch reaches the page, which lists it and opens the channel.
        subprocess.run([harness.APP, "tessalune://channel/design"], env=self.app_environment(), timeout=30,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        self.wait_for_console("[demo] tessalune:deep-link → tessalune://channel/design", "the deep link in the page")


    def test_every_panel_gets_the_shells_real_answer_and_shows_rejections_as_text(self):
        # Links go to a handler that records them, never to a browser.
        links = RecordingHandler(self.home, ["x-scheme-handler/https"])

        self.start_app()
        self.wait_for_console("[demo] plugin:shell|open → null", "the link handed to the desktop", timeout=90)
        self.wait_for(lambda: links.launches(), what="the link handler to run")
        self.assertEqual(links.launches(), ["https://tessalune.app/"])
        out = self.console()
        for line in ("bg_service_start → null", "bg_service_stop → null", "plugin:log|log → null",
                     "plugin:clipboard-manager|write_text → null",
                     "plugin:clipboard-manager|read_text → tessalune://channel/general",
                     "plugin:deep-link|get_current → null", "plugin:window-state|save_window_state → null",
                     "plugin:autostart|enable → null", "plugin:notification|request_permission → denied",
                     # No notification service runs on the test's session bus: the rejection is
                     # shown as the shell's text.
                     "plugin:notification|notify → Notification failed: no notification service on the "
                     "session bus"):
            self.assertIn("[demo] " + line, out)
        self.assertNotIn("invalid args", out)
        self.assertIn("[INFO][webview] Hello from the demo front end", self.output()[0])
        self.assertTrue(os.path.exists(os.path.join(self.home, "config", "autostart", "com.tessalune.app.desktop")))

    def test_the_browser_tab_card_downloads_notifies_and_the_sign_in_survives_a_restart(self):
        peer = self.start_notification_server()
        downloads = Path(self.home, "Downloads")
        Path(self.home, "config").mkdir(parents=True)
        Path(self.home, "config", "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')

        self.start_app()
        peer.wait_for(lambda n: n["summary"] == "Downloaded tessalune-invite.txt", what="the download's notification")
        self.assertEqual((downloads / "tessalune-invite.txt").read_text(),
                         "Join me on Tessalune: tessalune://channel/general\n")
        web = peer.wait_for(lambda n: n["summary"] == "Tessalune demo", what="the web notification")
        self.assertIn("granted", web["body"])

        # The next start resumes the session the page kept instead of signing in again.
        self.stop_app()
        self.start_app()
        # The driver presses the buttons again once the page is ready, after its sign-in.
        peer.wait_for(lambda n: n["summary"] == "Downloaded tessalune-invite (1).txt",
                      what="the second start's download", timeout=90)
        with self.backend.demo.lock:
            self.assertEqual(len(self.backend.demo.sessions), 1)


if __name__ == "__main__":
    unittest.main()
