"""The shell: the main window, the gates in front of native code, close-to-tray and events."""

import unittest

from harness import AppTestCase


class Gates(AppTestCase):
    scenario = "gates"

    def test_hostile_page_reaches_nothing(self):
        self.start_app()
        gates = self.result("gates")
        for name, answer in gates["blocked"].items():
            with self.subTest(name=name):
                self.assertEqual(answer, {"pending": True})
        self.assertEqual(gates["allowedPlugin"], {"ok": True, "value": None})
        self.assertEqual(gates["directHandler"], "undefined")
        self.assertEqual(gates["genuine"], {"ok": True, "value": False})
        self.assertTrue(gates["captured"], "the page saw no isolation message to replay")
        self.assertEqual(gates["forgedReplies"], [])
        self.assertIn("error", gates["fetchIsolation"])
        self.assertEqual(gates["openedWindow"], "null")

        out, err = self.output()
        for name in ("GET_BACKEND_URL", "get_backend_url ", "plugin:dialog|confirm", "plugin:event|listen"):
            self.assertIn(f"[IPC Isolation] Blocked unauthorized command: {name}", out + err)

        still = self.result("still-here")
        self.assertEqual(still["href"], still["before"])
        # The shell refuses the foreign document and logs it (let through, the line would never
        # come): nothing of that document can report after this.
        self.wait_for(lambda: "Refused a response of the main frame (http://127.0.0.1:3000)" in self.output()[0],
                      what="the foreign navigation refused")
        self.assertEqual(self.results.count("foreign-loaded"), 0)
        self.assertIsNone(self.app.poll())


class MainWindow(AppTestCase):
    scenario = "close_to_tray"

    def test_window_is_centred_with_its_letterboxed_size_and_minimum(self):
        # 1280 x 800 as configured, snapped to the letterbox grid before the window first maps.
        self.start_app()
        self.result("ready")
        info = self.wait_for(lambda: (lambda r: r[1] if r[0] == 0 else None)(self.xwin("info")), what="window")
        state, x, y, width, height = info.split()
        self.assertEqual((state, int(width), int(height)), ("mapped", 1200, 800))
        self.assertEqual((int(x), int(y)), ((1920 - 1200) // 2, (1080 - 800) // 2))
        self.assertEqual(self.xwin("hints")[1], "800 600")

    def test_close_hides_the_window_while_minimize_to_tray_is_on(self):
        self.start_app()
        self.result("ready")
        self.wait_for(lambda: self.xwin("info")[0] == 0, what="window")
        self.xwin("close")
        self.wait_for(lambda: self.xwin("info")[1].startswith("unmapped"), what="hidden window")
        # A call answered after the close was handled: a cleanup event sent then would have
        # reached the page first, and an application on its way out would not answer.
        self.assertEqual(self.step("after-close", "is_dev_build")["ok"], True)
        self.assertIsNone(self.app.poll(), "the application ended on a close request")
        self.assertEqual(self.results.count("cleanup"), 0)


class CloseForReal(AppTestCase):
    scenario = "close_for_real"

    def test_close_emits_cleanup_and_ends_the_application(self):
        self.start_app()
        self.assertEqual(self.result("ready"), {"ok": True, "value": None})
        self.wait_for(lambda: self.xwin("info")[0] == 0, what="window")
        self.xwin("close")
        self.assertEqual(self.result("cleanup"), {"event": "tessalune:cleanup", "payload": None})
        self.assertEqual(self.app.wait(timeout=20), 0)


if __name__ == "__main__":
    unittest.main()
