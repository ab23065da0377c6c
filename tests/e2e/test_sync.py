"""The background sync service and the backend health check through the real channel,
against the test backend."""

import socket
import unittest

from harness import AppTestCase

STOPPED = {"running": False, "last_sync_at": None, "messages_sent": 0, "errors": 0}
RUNNING = {"running": True, "last_sync_at": None, "messages_sent": 0, "errors": 0}


def unused_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class SyncServiceTest(AppTestCase):
    scenario = "sync"

    def test_first_cycle_reports_unread_messages_low_keys_and_completion(self):
        self.state["backend_routes"].update({
            "/api/channels": (200, '[{"id":"c1","name":"general","unread_count":2},'
                                   '{"id":"c2","name":"random","unread_count":0}]'),
            "/api/keys/bundle/u1": (200, '{"one_time_pre_key_count":3}'),
        })
        self.start_app()
        sync = self.result("sync", timeout=60)
        self.assertEqual(sync["before"], {"ok": True, "value": STOPPED})
        self.assertEqual(sync["start"], {"ok": True, "value": None})
        self.assertEqual(sync["running"], {"ok": True, "value": RUNNING})
        self.assertEqual(sync["events"], [
            ["tessalune:unread-count",
             {"total": 2, "channels": [{"channel_id": "c1", "channel_name": "general", "unread_count": 2}]}],
            ["tessalune:bg-sync", {"event_type": "new_messages", "detail": "2 new messages"}],
            ["tessalune:bg-sync", {"event_type": "keys_need_refresh", "detail": "Pre-keys running low"}],
            ["tessalune:bg-sync", {"event_type": "sync_complete", "detail": ""}],
        ])
        self.assertEqual(sync["stop"], {"ok": True, "value": None})
        self.assertEqual(sync["stopped"], {"ok": True, "value": STOPPED})
        requests = self.state["backend_headers"]
        self.assertEqual([path for path, _ in requests[:3]], ["/health", "/api/channels", "/api/keys/bundle/u1"])
        for _, headers in requests:
            self.assertEqual(headers.get("Cookie"), "session=e2e-session-value")
        self.stop_app()
        out, err = self.output()
        self.assertNotIn("e2e-session-value", out + err)


class SyncHealthCheckTest(AppTestCase):
    scenario = "backend_health"

    def test_true_for_2xx_false_otherwise_and_an_error_without_a_response(self):
        cases = [
            ("204", {"/health": (204, "")}, None, {"ok": True, "value": True}),
            ("404", {"/health": (404, "{}")}, None, {"ok": True, "value": False}),
            ("503", {"/health": (503, "{}")}, None, {"ok": True, "value": False}),
        ]
        for name, routes, env, expected in cases:
            with self.subTest(name):
                self.state["backend_routes"].update(routes)
                self.start_app(env=env)
                self.assertEqual(self.result("health", timeout=60, index=self.results.count("health")), expected)
                self.stop_app()
        with self.subTest("unreachable"):
            self.start_app(env={"TESSALUNE_BACKEND_URL": f"http://127.0.0.1:{unused_port()}"})
            health = self.result("health", timeout=60, index=self.results.count("health"))
            self.assertFalse(health["ok"])
            self.assertTrue(health["value"].startswith("Backend unreachable: "), health["value"])


if __name__ == "__main__":
    unittest.main()
