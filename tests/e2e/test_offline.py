"""The offline page: with the front end's server down the window shows our own page, tries
again by itself and on Retry, and gives way to the front end once it answers."""

import subprocess
import time

from harness import AppTestCase

UNREACHABLE = "The front end at http://localhost:3000/ cannot be reached"
ASKED = "Loading the front end at http://localhost:3000/ again (as asked from the offline page)"


class OfflinePage(AppTestCase):
    scenario = "smoke"

    def setUp(self):
        super().setUp()
        # The front end starts down: its port refuses connections.
        self.frontend.shutdown()
        self.frontend.server_close()

    def bring_up_frontend(self):
        self.serve_front_end()

    def assert_front_end_works(self):
        smoke = self.result("smoke", timeout=90)
        self.assertEqual(smoke["location"], "http://localhost:3000/")
        self.assertEqual(smoke["api"], "object")
        self.assertEqual(smoke["answer"], {"ok": True, "value": True})
        self.assertIn("The front end is reachable again", self.log())

    def test_the_front_end_replaces_the_offline_page_when_its_server_comes_up(self):
        self.start_app()
        self.wait_for_log(UNREACHABLE, "the offline page")
        self.assertIn("Connection refused", self.log())
        # It keeps trying by itself while the server is down.
        self.wait_for_log(UNREACHABLE, "a second failed attempt", count=2)

        self.bring_up_frontend()
        self.assert_front_end_works()

    def test_retry_on_the_offline_page_loads_the_front_end_again(self):
        self.start_app()
        self.wait_for_log(UNREACHABLE, "the offline page")
        # Retry has the keyboard focus on the offline page. The page reloads after every automatic
        # attempt, so the key is pressed again until the shell reports the asked-for attempt.
        deadline = time.monotonic() + 60
        while ASKED not in self.log():
            self.assertLess(time.monotonic(), deadline, "Retry never reached the shell")
            subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tessalune$", "windowfocus", "key", "Return"],
                           timeout=10, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
        # The asked-for attempt fails like the others and the offline page comes back.
        self.wait_for(lambda: UNREACHABLE in self.log().split(ASKED, 1)[1], timeout=60, what="the attempt after Retry")

        self.bring_up_frontend()
        self.assert_front_end_works()


if __name__ == "__main__":
    import unittest

    unittest.main()
