"""Answering from a notification: "Reply" and "Mark as read" reach the front end's listeners
through the real window hidden in the tray, against the tests' notification server in its three
configurations (inline reply, buttons only, no buttons), a version-2 notification portal of
ours, and the content levels that hide the message."""

import os
import shutil
import subprocess
import time
import unittest

import harness
from harness import AppTestCase
from notification_portal import NotificationPortal

INLINE = ("body", "actions", "inline-reply", "body-markup")
BUTTONS = ("body", "actions", "body-markup")
NO_BUTTONS = ("body", "body-markup")
HELD_NOTICE = "Your reply will be sent when Tessalune is back online"
CHAT_NOTIFY = {"title": "Bob", "body": "see you there", "chat": "c1", "actions": ["reply", "mark-read"]}


class NotificationActionsCase(AppTestCase):
    scenario = "notification_actions"
    capabilities = INLINE

    def setUp(self):
        super().setUp()
        self.server = self.start_notification_server(self.capabilities)
        self.events = 0

    def write_settings(self, text):
        path = os.path.join(self.home, "config", "com.tessalune.app", "settings.ini")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            out.write(text)

    def start_hidden(self):
        """Starts the app and hides its window in the tray, as a user who closed it."""
        self.start_app()
        self.result("ready")
        self.wait_for(lambda: self.xwin("info")[1].startswith("mapped"), what="window")
        self.xwin("close")
        self.wait_for(lambda: self.xwin("info")[1].startswith("unmapped"), what="hidden window")

    def notify(self, name, args=None):
        """Raises a page notification and returns it as the server recorded it."""
        before = len(self.server.notifications)
        self.assertEqual(self.step(name, "plugin:notification|notify", args or CHAT_NOTIFY), {"ok": True, "value": None})
        self.server.wait_until(lambda server: len(server.notifications) > before, what=f"{name}'s notification")
        return self.server.notifications[before]

    def next_event(self, timeout=30.0):
        event = self.result("event", timeout=timeout, index=self.events)
        self.events += 1
        return event


class InlineReply(NotificationActionsCase):
    def test_a_reply_and_mark_as_read_reach_the_front_end_with_no_window_mapped(self):
        self.start_hidden()
        shown = self.notify("notify")
        self.assertEqual(list(shown["actions"]), ["default", "inline-reply", "mark-read"])
        self.assertEqual(shown["actions"]["mark-read"], "Mark as read")
        self.assertIn("x-kde-reply-placeholder-text", shown["hints"])

        typed = time.monotonic()
        self.server.reply(shown, "on my way")
        event = self.next_event()
        arrived = time.monotonic() - typed
        self.assertEqual(event["event"], "tessalune:notification-reply")
        self.assertEqual(event["payload"], {"chat": "c1", "text": "on my way"})
        self.assertEqual(event["visibility"], "hidden")
        self.assertTrue(self.xwin("info")[1].startswith("unmapped"), "a reply must not bring the window up")
        print(f"reply reached the hidden front end's listener in {arrived:.2f} s")
        # Dealt with: the notification goes at once.
        self.server.wait_closed(shown["id"])

        # The sync's notification of one chat offers both too; Mark as read names its chats.
        self.state["backend_routes"]["/api/channels"] = (200, '[{"id":"c7","name":"general","unread_count":2}]')
        self.state["backend_routes"]["/api/keys/bundle/u1"] = (200, '{"one_time_pre_key_count":50}')
        self.assertEqual(self.step("sync", "bg_service_start", {
            "backendUrl": "http://127.0.0.1:8080", "sessionCookie": "s", "userId": "u1", "syncIntervalSecs": 3600,
        }), {"ok": True, "value": None})
        synced = self.server.wait_for(lambda n: n["summary"] == "#general", what="the sync's notification")
        self.assertEqual(list(synced["actions"]), ["default", "inline-reply", "mark-read"])
        self.server.press(synced, "mark-read")
        event = self.next_event()
        self.assertEqual((event["event"], event["payload"]), ("tessalune:notification-mark-read", {"chats": ["c7"]}))
        self.server.wait_closed(synced["id"])
        self.assertTrue(self.xwin("info")[1].startswith("unmapped"))

        out, err = self.output()
        self.assertNotIn("on my way", out + err, "reply text is never logged")
        self.assertNotIn("on my way", repr(self.server.notifications))

    def test_a_flood_of_page_notifications_ends_in_a_summary_of_the_latest(self):
        self.start_hidden()
        for i in range(7):
            self.assertEqual(self.step(f"flood-{i}", "plugin:notification|notify", {
                "title": f"Sender {i}", "body": f"message {i}"}), {"ok": True, "value": None})
        summary = self.server.wait_for(lambda n: n["summary"].startswith("Sender 6"), timeout=30, what="the summary")
        self.assertEqual((summary["summary"], summary["body"]), ("Sender 6: message 6", "and 1 more"))
        self.assertEqual([n["summary"] for n in self.server.notifications],
                         [f"Sender {i}" for i in range(5)] + ["Sender 6: message 6"])

    def test_no_reply_where_the_content_level_hides_the_message(self):
        icons = {"sender_only": "avatar-of-bob", "nothing": "tessalune"}
        for level in ("sender_only", "nothing"):
            with self.subTest(level):
                self.write_settings(f"[notifications]\ncontent={level}\n")
                self.events = 0
                self.results = harness.Results()
                self.state["results"] = self.results
                self.start_hidden()
                shown = self.notify(f"notify-{level}", dict(CHAT_NOTIFY, icon="avatar-of-bob"))
                self.assertEqual(list(shown["actions"]), ["default", "mark-read"])
                self.assertEqual(shown["body"], "")
                # "Nothing" sends no picture the page chose, which could show who wrote.
                self.assertEqual(shown["icon"], icons[level])
                self.server.press(shown, "mark-read")
                self.assertEqual(self.next_event()["payload"], {"chats": ["c1"]})
                self.stop_app()

    def test_a_reply_while_the_front_end_is_offline_is_delivered_when_it_loads(self):
        self.start_hidden()
        shown = self.notify("notify")
        # The page reloads once its server has gone away: the offline page shows.
        self.assertEqual(self.step("reload", "reload"), {"ok": True, "value": True})
        self.frontend.shutdown()
        self.frontend.server_close()
        self.frontend = None
        # The first failure leaves the front end's document in place until the offline page
        # commits; the second comes from a retry of the offline page, which is showing by then.
        self.wait_for_log("cannot be reached", "the offline page", count=2)

        self.server.reply(shown, "back soon")
        # Held for more than 10 s: one notice, without the text.
        notice = self.server.wait_for(lambda n: n["summary"] == HELD_NOTICE, timeout=40, what="the held notice")
        self.assertNotIn("back soon", repr(notice))

        self.serve_front_end()
        self.result("ready", timeout=120, index=1)
        event = self.next_event(timeout=60)
        self.assertEqual((event["event"], event["payload"]),
                         ("tessalune:notification-reply", {"chat": "c1", "text": "back soon"}))
        self.server.wait_closed(notice["id"])
        self.assertEqual(self.server.notifications.count(notice), 1)


class PlainButtons(NotificationActionsCase):
    capabilities = BUTTONS

    def test_reply_is_a_button_that_brings_the_window_forward_on_the_chat(self):
        self.start_hidden()
        shown = self.notify("notify")
        self.assertEqual(list(shown["actions"]), ["default", "reply", "mark-read"])
        self.assertNotIn("x-kde-reply-placeholder-text", shown["hints"])
        self.server.press(shown, "reply")
        event = self.next_event()
        self.assertEqual((event["event"], event["payload"]), ("tessalune:notification-open", {"chat": "c1"}))
        self.wait_for(lambda: self.xwin("info")[1].startswith("mapped"), what="the window brought forward")
        self.server.wait_closed(shown["id"])


class NoButtons(NotificationActionsCase):
    capabilities = NO_BUTTONS

    def test_a_server_without_actions_gets_the_notification_as_before(self):
        self.start_hidden()
        shown = self.notify("notify")
        self.assertEqual(list(shown["actions"]), ["default"])
        # The click still opens the chat it names.
        self.server.press(shown, "default")
        self.assertEqual(self.next_event()["payload"], {"chat": "c1"})


class PortalReply(NotificationActionsCase):
    """Against a version-2 notification portal of ours (Debian 12's portal is version 1)."""

    def test_the_portal_s_reply_purpose_carries_the_text(self):
        portal = NotificationPortal()
        self.addCleanup(portal.stop)
        self.start_hidden()
        self.assertEqual(self.step("notify", "plugin:notification|notify", CHAT_NOTIFY), {"ok": True, "value": None})
        portal.wait_until(lambda p: p.added, what="a portal notification")
        added = portal.added[0]
        self.assertEqual(added["notification"]["title"], "Bob")
        buttons = added["notification"]["buttons"]
        self.assertEqual([(b["action"], b.get("purpose")) for b in buttons],
                         [("reply", "im.reply-with-text"), ("mark-read", None)])
        self.assertEqual(self.server.notifications, [], "the portal took the notification")

        portal.invoke(added["id"], "reply", "see you at 5")
        event = self.next_event()
        self.assertEqual((event["event"], event["payload"]),
                         ("tessalune:notification-reply", {"chat": "c1", "text": "see you at 5"}))
        portal.wait_until(lambda p: added["id"] in p.removed, what="the withdrawal")
        # Mark as read on a second one.
        self.assertEqual(self.step("again", "plugin:notification|notify", CHAT_NOTIFY), {"ok": True, "value": None})
        portal.wait_until(lambda p: len(p.added) == 2, what="a second portal notification")
        portal.invoke(portal.added[1]["id"], "mark-read")
        self.assertEqual(self.next_event()["payload"], {"chats": ["c1"]})


class RealDaemon(AppTestCase):
    """Against dunst, a real notification daemon with buttons (Debian 12's 1.9 lists "actions" but
    not "inline-reply"). Its context menu hands a notification's buttons to the dmenu program of
    its configuration, here a stand-in that keeps the list and picks "Mark as read", as a user's
    choice in the menu would; dunst then invokes that action."""

    scenario = "notification_actions"

    def start_dunst(self, pick):
        if shutil.which("dunst") is None or shutil.which("dunstctl") is None:
            harness.peer_missing(self, "dunst is not installed (scripts/install-deps.sh)")
        folder = os.path.join(self.home, "dunst")
        os.makedirs(folder)
        self.menu = os.path.join(folder, "menu.txt")
        chooser = os.path.join(folder, "choose.sh")
        with open(chooser, "w") as out:
            out.write(f"#!/bin/sh\ntee '{self.menu}' | grep -m1 '{pick}'\n")
        os.chmod(chooser, 0o755)
        config = os.path.join(folder, "dunstrc")
        with open(config, "w") as out:
            out.write(f"[global]\n    dmenu = {chooser}\n")
        daemon = subprocess.Popen(["dunst", "-config", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            daemon.terminate()
            daemon.wait(timeout=10)

        self.addCleanup(stop)
        self.wait_for(lambda: subprocess.run(["dunstctl", "is-paused"], capture_output=True).returncode == 0,
                      what="dunst on the bus")

    def test_the_buttons_arrive_and_an_invoked_action_reaches_the_page(self):
        self.start_dunst("Mark as read")
        self.start_app()
        self.result("ready")
        self.wait_for(lambda: self.xwin("info")[1].startswith("mapped"), what="window")
        self.xwin("close")
        self.wait_for(lambda: self.xwin("info")[1].startswith("unmapped"), what="hidden window")
        self.assertEqual(self.step("notify", "plugin:notification|notify", CHAT_NOTIFY), {"ok": True, "value": None})
        self.wait_for(lambda: subprocess.run(["dunstctl", "count", "displayed"], capture_output=True,
                                             text=True).stdout.strip() not in ("", "0"), what="dunst showing it")
        subprocess.run(["dunstctl", "context"], check=True, timeout=20)
        event = self.result("event")
        self.assertEqual((event["event"], event["payload"]), ("tessalune:notification-mark-read", {"chats": ["c1"]}))
        with open(self.menu) as menu:
            labels = menu.read()
        # dunst 1.9 has no inline reply: Reply is the plain button.
        self.assertIn("#Mark as read (Bob)", labels)
        self.assertIn("#Reply (Bob)", labels)
        self.wait_for(lambda: subprocess.run(["dunstctl", "count", "displayed"], capture_output=True,
                                             text=True).stdout.strip() == "0", what="the notification withdrawn")


if __name__ == "__main__":
    unittest.main()
