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


class SyncNotifications(AppTestCase):
    """The new-message notification against a notification server on the bus: each cycle's
    notification replaces the previous one, and none stays once everything has been read."""

    scenario = "tray"

    def setUp(self):
        super().setUp()
        self.server = self.start_notification_server()

    def cycle(self, name, unread, notifications, closed):
        """One sync cycle (a start runs one at once) with the backend reporting these unread
        channels; returns once the server has seen that many notifications and withdrawals."""
        channels = ",".join(f'{{"id":"c{i}","name":"n{i}","unread_count":{n}}}' for i, n in enumerate(unread))
        self.state["backend_routes"]["/api/channels"] = (200, f"[{channels}]")
        start = self.step(f"{name}-start", "bg_service_start", {
            "backendUrl": "http://127.0.0.1:8080", "sessionCookie": "s", "userId": "u1", "syncIntervalSecs": 3600})
        self.assertEqual(start, {"ok": True, "value": None})
        self.server.wait_until(lambda server: len(server.notifications) >= notifications and
                               len(server.closed) >= closed, what=f"{name}'s notification")
        self.assertEqual(self.step(f"{name}-stop", "bg_service_stop"), {"ok": True, "value": None})

    def test_each_cycle_replaces_the_last_notification_and_none_stays_once_read(self):
        self.state["backend_routes"]["/api/keys/bundle/u1"] = (200, '{"one_time_pre_key_count":50}')
        self.start_app()
        self.result("ready")
        # In the tray, so the window is not focused and every cycle notifies.
        self.wait_for(lambda: self.xwin("info")[1].startswith("mapped"), what="window")
        self.xwin("close")
        self.wait_for(lambda: self.xwin("info")[1].startswith("unmapped"), what="hidden window")

        shown = self.server.notifications
        self.cycle("first", [2], 1, 0)
        self.cycle("second", [2, 1], 2, 0)
        first_id = shown[0]["id"]
        self.assertEqual([(n["replaces"], n["id"], n["summary"]) for n in shown],
                         [(0, first_id, "#n0"), (first_id, first_id, "3 new messages")])
        # Everything read: the notification is withdrawn.
        self.cycle("read", [0], 2, 1)
        self.assertEqual(self.server.closed, [first_id])
        # New messages after that are a new notification.
        self.cycle("again", [1], 3, 1)
        self.assertEqual(shown[2]["replaces"], 0)
        self.assertNotEqual(shown[2]["id"], first_id)
        self.assertEqual((len(shown), len(self.server.closed)), (3, 1))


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
