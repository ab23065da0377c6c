"""Hostile frames, captured messages and navigations against the page channel, through the real
window. Frames of another origin come from 127.0.0.1:3000 (the front end is localhost:3000)."""

import subprocess
import unittest
from pathlib import Path

from harness import APP, AppTestCase, RecordingHandler

# Nothing may show that a reply or its value travelled on the window.
REPLY_TRACES = ('"ok"', "__tessaluneReply", '"reply"', "http://localhost:8080", "tessalune.app")


class HostileCase(AppTestCase):
    scenario = "hostile"

    def start_case(self, case, **params):
        self.state["params"] = {"case": case, **params}
        self.start_app()

    def stdout_count(self, text):
        return self.output()[0].count(text)


class Replay(HostileCase):
    def test_a_captured_message_is_refused_after_reload_and_from_any_frame(self):
        self.start_case("replay")
        self.assertEqual(self.result("first"), {"ok": True, "value": None})
        self.assertEqual(self.result("replayed"), {"ok": True, "value": "http://localhost:8080"})
        # The genuine call logged once; none of the six replays ran it again.
        self.assertEqual(self.stdout_count("replay-marker"), 1)


class Flood(HostileCase):
    def test_a_flood_of_huge_messages_neither_stalls_the_channel_nor_grows_the_process(self):
        self.start_case("flood")
        try:
            answers = self.result("flood", timeout=600)
        finally:
            print("flood messages sent:", self.results.count("flood-sent"))
        self.assertEqual(self.results.count("flood-sent"), 20)
        self.assertGreater(len(answers), 0)
        print("flood: calls", len(answers), "slowest answer (ms)", max(answer["ms"] for answer in answers))
        for answer in answers:
            # Every call is answered, none lost (a pending one reports so). The deadline is
            # generous because the flooding frame runs on the page's own thread: building and
            # cloning its arrays, not the channel, is what a call waits for.
            self.assertEqual((answer.get("ok"), answer.get("value")), (True, "http://localhost:8080"), answer)
        peak_kib = int(next(line.split()[1] for line in Path(f"/proc/{self.app.pid}/status").read_text().splitlines()
                            if line.startswith("VmHWM:")))
        # The native side never sees the flood: its peak stays far below even one message's JSON.
        self.assertLess(peak_kib, 400 * 1024)
        self.assertIsNone(self.app.poll())


class Navigation(HostileCase):
    def test_events_still_arrive_after_a_refused_navigation(self):
        self.start_case("refused")
        self.assertEqual(self.result("refused"), {"href": "http://localhost:3000/"})
        done = subprocess.run([APP, "tessalune://after-refusal"], env=self.app_environment(),
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.result("deep-link"),
                         {"event": "tessalune:deep-link", "payload": '["tessalune://after-refusal"]'})

    def test_a_call_made_while_a_load_is_pending_settles(self):
        self.start_case("pending")
        self.assertEqual(self.result("during-load"), {"ok": True, "value": "http://localhost:8080"})
        # The slow document's response is refused when it arrives: the page stays.
        self.wait_for(lambda: "/slow" in self.state["requests"], what="the slow request")
        # The server answers /slow after 4 s; the shell logs its refusal of that response.
        self.wait_for(lambda: self.stdout_count("Refused a response of the main frame (http://127.0.0.1:3000)"),
                      timeout=30, what="the slow response refused")
        self.assertEqual(self.state["requests"].count("/"), 1)

    def test_about_blank_in_the_top_frame_is_replaced_by_the_front_end(self):
        self.start_case("blank")
        self.assertEqual(self.result("first"), "http://localhost:3000/")
        self.assertEqual(self.result("back"),
                         {"href": "http://localhost:3000/", "answer": {"ok": True, "value": "http://localhost:8080"}})

    def assert_isolation_scheme_never_stays_on_top(self, host):
        self.start_case("isolationTop", host=host)
        self.assertEqual(self.result("front-end"),
                         {"href": "http://localhost:3000/", "answer": {"ok": True, "value": "http://localhost:8080"}})

    def test_the_isolation_scheme_on_localhost_never_stays_the_top_document(self):
        self.assert_isolation_scheme_never_stays_on_top("localhost")

    def test_the_isolation_scheme_on_another_host_never_stays_the_top_document(self):
        self.assert_isolation_scheme_never_stays_on_top("elsewhere")


class Frames(HostileCase):
    def test_a_hijacked_frame_receives_no_plaintext_and_the_calls_still_settle(self):
        self.start_case("spy")
        spy = self.result("spy")
        self.assertGreater(spy["calls"], 50)
        self.assertEqual(spy["unanswered"], 0)
        self.assertEqual(spy["frames"], 1)
        self.result("spy-loaded")
        self.assertEqual(self.results.count("spy-received"), 0)
        self.assertEqual(self.stdout_count("spy-secret"), spy["calls"])

    def test_no_page_listener_sees_a_reply_or_takes_the_channel(self):
        self.start_case("listener")
        listener = self.result("listener")
        self.assertEqual([answer["ok"] for answer in listener["answers"]], [True, True])
        for text in listener["seen"]:
            for trace in REPLY_TRACES:
                self.assertNotIn(trace, text)
        # A page script can neither take over the private channel nor overhear it.
        self.assertFalse(listener["helloTaken"])
        self.assertEqual(listener["channelSeen"], ["tessalune:channel"])

    def test_no_page_code_runs_inside_a_dispatch_on_the_channel(self):
        self.start_case("currentEvent")
        self.assertTrue(self.result("listening"))
        done = subprocess.run([APP, "tessalune://current-event"], env=self.app_environment(),
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        seen = self.result("current-event")
        self.assertEqual(seen["payload"], '["tessalune://current-event"]')
        self.assertGreaterEqual(len(seen["current"]), 3)
        self.assertEqual(set(seen["current"]), {"none"})
        self.assertEqual(self.stdout_count("current-event-call"), 1)

    def test_a_frame_removed_by_a_re_render_is_replaced_and_calls_settle(self):
        self.start_case("rerender")
        rerender = self.result("rerender")
        self.assertEqual(rerender["answers"], [{"ok": True, "value": "ws://localhost:8080/ws"},
                                               {"ok": True, "value": True},
                                               {"ok": True, "value": "http://localhost:8080"}])
        self.assertEqual(rerender["frames"], 1)

    def test_a_frame_taken_out_with_its_body_is_replaced_and_deep_changes_keep_it(self):
        self.start_case("bodyReplaced")
        replaced = self.result("body-replaced")
        self.assertTrue(replaced["kept"], "changes below the body replace nothing")
        self.assertEqual(replaced["answers"], [{"ok": True, "value": "ws://localhost:8080/ws"},
                                               {"ok": True, "value": True},
                                               {"ok": True, "value": "http://localhost:8080"}])
        self.assertEqual(replaced["frames"], 1)

    def test_the_isolation_frame_takes_payloads_only_from_its_parent(self):
        self.start_case("otherSender")
        self.assertEqual(self.result("genuine"), {"ok": True, "value": None})
        self.assertEqual(self.result("other-sender")["ok"], True)
        self.assertEqual(self.stdout_count("sender-genuine"), 1)
        self.assertEqual(self.stdout_count("sender-child"), 0)

    def test_a_page_script_cannot_answer_the_front_ends_calls(self):
        self.start_case("forge")
        forge = self.result("forge")
        self.assertEqual(forge["forged"], 1)
        self.assertEqual(forge["answer"], {"ok": True, "value": "ws://localhost:8080/ws"})
        self.assertEqual(forge["after"], {"ok": True, "value": None})
        self.assertEqual(self.stdout_count("after-forgery"), 1)
        self.assertEqual(self.stdout_count("forged-answer"), 0)

    def test_calls_are_answered_again_after_the_document_is_rewritten(self):
        self.start_case("rewrite")
        self.assertEqual(self.result("rewritten"), {"ok": True, "value": "http://localhost:8080"})

    def test_another_origin_cannot_embed_the_isolation_page(self):
        self.start_case("embed")
        self.assertEqual(self.result("embed"), [])


class Files(HostileCase):
    def test_only_files_in_the_read_scope_are_read_without_a_dialog(self):
        home = Path(self.home)
        for relative, content in ((".ssh/id_ed25519", "private key"), ("Downloads/shared.txt", "shared")):
            (home / relative).parent.mkdir(parents=True, exist_ok=True)
            (home / relative).write_text(content)
        (home / "Downloads" / "key-link").symlink_to(home / ".ssh" / "id_ed25519")
        paths = {
            "key": str(home / ".ssh" / "id_ed25519"),
            "environ": "/proc/self/environ",
            "missing": str(home / ".ssh" / "nothing-here"),
            "link": str(home / "Downloads" / "key-link"),
            "downloads": str(home / "Downloads" / "shared.txt"),
        }
        self.start_case("files", paths=paths)
        files = self.result("files")
        for name in ("key", "environ", "missing", "link"):
            self.assertEqual(files[name], {"ok": False, "value": f"Failed to read {paths[name]}: "
                                                                  "Operation not permitted (os error 1)"}, name)
        self.assertEqual(files["downloads"], {"ok": True, "value": list(b"shared")})


class ExternalLaunches(HostileCase):
    def setUp(self):
        super().setUp()
        # A handler for mail and web links that records each launch.
        self.handler = RecordingHandler(self.home, [f"x-scheme-handler/{kind}" for kind in ("mailto", "http", "https")])

    def test_loops_without_a_gesture_launch_nothing_and_a_click_launches_once(self):
        self.start_case("launch")
        self.result("launch-ready")
        self.result("frame-launch-done")
        # No sleep to prove that nothing launched: the shell logs every link it hands to the
        # desktop, and the click below is decided after every attempt the page and its frame made
        # before it, so one line and one launch in the end mean none came before.
        info = self.wait_for(lambda: (lambda r: r[1] if r[0] == 0 else None)(self.xwin("info")), what="window")
        _state, x, y, _width, _height = info.split()
        subprocess.run(["xdotool", "mousemove", "--sync", str(int(x) + 100), str(int(y) + 100), "click", "1"],
                       check=True, timeout=10)
        self.wait_for(lambda: self.handler.launches(), what="the clicked link's launch")
        self.assertEqual(self.stdout_count("Opening a "), 1)
        self.assertEqual(self.handler.launches(), ["mailto:clicked@example.test"])


if __name__ == "__main__":
    unittest.main()
