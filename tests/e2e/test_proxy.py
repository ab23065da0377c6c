"""The desktop's proxy carries all traffic: the page's own (WebKit) and the shell's (health check,
update check, background sync), with the proxy chosen in GNOME's settings (a private keyfile
backend) and real proxies started by the test: tinyproxy for HTTP, microsocks for SOCKS5."""

import os
import platform
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from test_preferences import PreferencesCase, xdotool

UPDATES = f"/updates/linux-{platform.machine()}/1.0.0"
# What the shell's own requests find at the backend: no update, no channels, enough keys.
SHELL_ROUTES = {UPDATES: (204, ""), "/api/channels": (200, "[]"),
                "/api/keys/bundle/u1": (200, '{"one_time_pre_key_count":50}')}
SYNC_START = {"backendUrl": "http://127.0.0.1:8080", "sessionCookie": "s", "userId": "u1", "syncIntervalSecs": 3600}
# GNOME's settings, read from the test's own configuration directory by glib-networking's GNOME
# resolver, which the application's shell and its web view both ask.
DESKTOP_ENV = {"GSETTINGS_BACKEND": "keyfile", "GIO_USE_PROXY_RESOLVER": "gnome", "XDG_CURRENT_DESKTOP": "GNOME"}


def unused_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Proxy:
    """A real proxy on a free port of 127.0.0.1, its log in a file; a missing program fails the test
    (scripts/install-deps.sh installs both)."""

    def __init__(self, kind):
        self.port = unused_port()
        self.dir = tempfile.mkdtemp(prefix="tessalune-proxy-")
        self.log_path = os.path.join(self.dir, "log")
        if kind == "http":
            config = os.path.join(self.dir, "tinyproxy.conf")
            with open(config, "w") as out:
                out.write(f"Port {self.port}\nListen 127.0.0.1\nTimeout 30\nMaxClients 32\nLogLevel Info\n"
                          "Allow 127.0.0.1\n")
            argv = ["tinyproxy", "-d", "-c", config]
        else:
            argv = ["microsocks", "-i", "127.0.0.1", "-p", str(self.port)]
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            if self.process.poll() is not None:
                raise AssertionError(f"{argv[0]} ended at start:\n{self.log()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise AssertionError(f"{argv[0]} is not listening:\n{self.log()}") from None
                time.sleep(0.05)

    def log(self):
        with open(self.log_path, errors="replace") as log:
            return log.read()

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)


class DesktopProxyTest(PreferencesCase):
    scenario = "proxy"
    extra_env = DESKTOP_ENV

    def set_desktop_proxy(self, settings, ignore_hosts=()):
        """Sets org.gnome.system.proxy to manual with these (schema suffix, key, value) settings.
        The default ignore list holds localhost and 127.0.0.0/8, where every test server runs."""
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.home, "config"), GSETTINGS_BACKEND="keyfile")
        hosts = "[" + ", ".join(f"'{host}'" for host in ignore_hosts) + "]"
        for schema, key, value in [("", "mode", "manual"), ("", "ignore-hosts", hosts), *settings]:
            subprocess.run(["gsettings", "set", "org.gnome.system.proxy" + schema, key, value], env=env, check=True,
                           timeout=20)

    def start_proxy(self, kind):
        proxy = Proxy(kind)
        self.addCleanup(proxy.stop)
        return proxy

    def shells_own_requests(self, run, expect_ok):
        """Runs the health check, an update check and one sync cycle; returns their answers and the
        cycle's sync events. run names this run's results apart from an earlier run's."""
        health = self.step(f"{run}-health", "check_backend_health", timeout=60)
        check = self.step(f"{run}-check", "check", timeout=60)
        first = self.results.count("bg-sync")
        self.assertEqual(self.step(f"{run}-start", "bg_service_start", SYNC_START), {"ok": True, "value": None})
        events = []
        while not events or events[-1]["event_type"] != "sync_complete":
            events.append(self.result("bg-sync", timeout=60, index=first + len(events)))
        self.assertEqual(self.step(f"{run}-stop", "bg_service_stop"), {"ok": True, "value": None})
        if expect_ok:
            self.assertEqual(health, {"ok": True, "value": True})
            self.assertEqual(check, {"ok": True, "value": None})
        return health, check, events

    def test_the_page_and_the_shells_own_requests_all_pass_through_the_desktops_proxy(self):
        self.state["backend_routes"].update(SHELL_ROUTES)
        shell_paths = ["/health", UPDATES, "/health", "/api/channels", "/api/keys/bundle/u1"]

        with self.subTest("http"):
            proxy = self.start_proxy("http")
            self.set_desktop_proxy([(".http", "host", "127.0.0.1"), (".http", "port", str(proxy.port))])
            self.start_app()
            self.result("ready", timeout=60)
            self.shells_own_requests("http", expect_ok=True)
            self.stop_app()
            # tinyproxy marks each request it forwards.
            backend = self.state["backend_headers"]
            self.assertEqual([path for path, _ in backend], shell_paths)
            for path, headers in backend:
                self.assertIn("tinyproxy", headers.get("Via", ""), path)
            page = self.state["request_headers"]
            self.assertIn("/", [path for path, _ in page])
            for path, headers in page:
                self.assertIn("tinyproxy", headers.get("Via", ""), path)

        with self.subTest("socks"):
            self.state["backend_headers"].clear()
            self.state["request_headers"].clear()
            proxy = self.start_proxy("socks")
            self.set_desktop_proxy([(".http", "host", ""), (".socks", "host", "127.0.0.1"),
                                    (".socks", "port", str(proxy.port))])
            self.start_app()
            self.result("ready", index=1, timeout=60)
            self.shells_own_requests("socks", expect_ok=True)
            self.stop_app()
            self.assertEqual([path for path, _ in self.state["backend_headers"]], shell_paths)
            # microsocks logs each connection it makes, by the name it was handed: names reach it
            # unresolved. The health and update checks ask localhost, the sync 127.0.0.1, the page
            # is at localhost:3000.
            log = proxy.log()
            for target in ("localhost:3000", "localhost:8080", "127.0.0.1:8080"):
                self.assertIn(f"connected to {target}", log)

    def test_a_proxy_that_cannot_be_reached_is_an_error_and_no_request_leaves_directly(self):
        dead = unused_port()
        # The page itself is let through directly, so that it can drive the shell.
        self.set_desktop_proxy([(".http", "host", "127.0.0.1"), (".http", "port", str(dead)),
                                (".http", "use-authentication", "true"),
                                (".http", "authentication-user", "e2e-user"),
                                (".http", "authentication-password", "e2e-proxy-secret")],
                               ignore_hosts=["localhost:3000"])
        self.start_app()
        self.result("ready", timeout=60)
        health, check, events = self.shells_own_requests("dead", expect_ok=False)
        # What the page is told says that the proxy failed, never where the proxy is; the log
        # names it, without its credentials.
        unnamed = "the proxy cannot be reached: "
        named = f"the proxy http://127.0.0.1:{dead} cannot be reached: "
        self.assertFalse(health["ok"])
        self.assertTrue(health["value"].startswith("Backend unreachable: " + unnamed), health)
        self.assertFalse(check["ok"])
        self.assertIn(unnamed, check["value"])
        self.assertEqual(events[0]["event_type"], "error")
        self.assertTrue(events[0]["detail"].startswith("Backend unreachable: " + unnamed), events)
        self.assertEqual(events[-1], {"event_type": "sync_complete", "detail": ""})
        self.assertNotIn(str(dead), repr(health) + repr(check) + repr(events))
        self.stop_app()
        # Every answer came back, and not one request reached the backend by another way.
        self.assertEqual(self.state["backend_requests"], [])
        out, err = self.output()
        self.assertIn("[BG] Queue drain failed: Backend unreachable: " + unnamed, err)
        self.assertIn("A request was not sent: " + named, out)
        self.assertNotIn("e2e-proxy-secret", out + err + repr(health) + repr(check) + repr(events))

    def test_a_manual_proxy_in_the_settings_carries_all_traffic_whatever_the_desktop_says(self):
        # The desktop sends everything directly; the user's own setting names a SOCKS5 proxy.
        self.set_desktop_proxy([], ignore_hosts=["*"])
        proxy = self.start_proxy("socks")
        settings = os.path.join(self.home, "config", "com.tessalune.app", "settings.ini")
        os.makedirs(os.path.dirname(settings), exist_ok=True)
        with open(settings, "w") as out:
            out.write(f"[network]\nproxy=manual\nproxy_type=socks5\nproxy_host=127.0.0.1\nproxy_port={proxy.port}\n")
        self.state["backend_routes"].update(SHELL_ROUTES)
        self.start_app()
        self.result("ready", timeout=60)
        self.shells_own_requests("manual", expect_ok=True)
        self.stop_app()
        log = proxy.log()
        for target in ("localhost:3000", "localhost:8080", "127.0.0.1:8080"):
            self.assertIn(f"connected to {target}", log)

    def test_a_manual_proxy_without_a_host_or_port_is_a_proxy_that_cannot_be_reached(self):
        # The desktop sends everything directly, which is exactly where a half-made manual
        # setting must not lead.
        self.set_desktop_proxy([], ignore_hosts=["*"])
        settings = os.path.join(self.home, "config", "com.tessalune.app", "settings.ini")
        os.makedirs(os.path.dirname(settings), exist_ok=True)
        for host, port in [("", "3128"), ("127.0.0.1", "0")]:
            with self.subTest(host=host, port=port):
                with open(settings, "w") as out:
                    out.write(f"[network]\nproxy=manual\nproxy_type=http\nproxy_host={host}\nproxy_port={port}\n")
                self.start_app()
                self.wait_for(lambda: "The front end at http://localhost:3000/ cannot be reached" in self.output()[0],
                              timeout=60, what="the offline page")
                self.stop_app()
                self.assertEqual(self.state["requests"], [])
                self.assertIn("The page's traffic goes through the proxy set in the settings", self.output()[0])

    def test_a_manual_proxy_typed_in_preferences_carries_the_page_and_the_shell_at_once(self):
        # The desktop sends everything directly; the user types a SOCKS5 proxy into Preferences.
        self.set_desktop_proxy([], ignore_hosts=["*"])
        proxy = self.start_proxy("socks")
        self.state["backend_routes"].update(SHELL_ROUTES)
        # The port is left from an earlier manual proxy: a key press cannot reach the port field
        # apart from the host field, whose label has the same mnemonic, inside a list that Tab
        # leaves.
        self.write_settings(f"[network]\nproxy=desktop\nproxy_port={proxy.port}\n")
        self.start_app()
        self.result("ready", timeout=60)
        preferences = self.open_preferences_by_key()
        # Alt+P: the proxy's mode, End: "Manual"; Alt+Y: its type, End: SOCKS5; Alt+O: the host.
        self.keys(preferences, "alt+p", "End", "alt+y", "End")

        def network():
            parser = self.settings()
            return dict(parser["network"]) if parser.has_section("network") else {}

        self.wait_for(lambda: network().get("proxy_type") == "socks5", what="the proxy's type saved")
        self.keys(preferences, "alt+o", "ctrl+a")
        xdotool("type", "--delay", "30", "127.0.0.1")
        # Half-typed, the host is neither saved nor given to the engine: only Enter (or leaving
        # the field) takes it.
        self.assertEqual(network().get("proxy_host", ""), "")
        xdotool("key", "Return")
        expected = {"proxy": "manual", "proxy_type": "socks5", "proxy_host": "127.0.0.1",
                    "proxy_port": str(proxy.port)}

        try:
            self.wait_for(lambda: network() == expected, what=f"{expected} in the settings")
        except AssertionError:
            raise AssertionError(f"{network()} in the settings, not {expected}") from None
        self.xwin("close", "Preferences")
        # No restart: the page and the shell's own requests take the new proxy at once.
        self.shells_own_requests("preferences", expect_ok=True)
        log = proxy.log()
        for target in ("localhost:3000", "localhost:8080", "127.0.0.1:8080"):
            self.assertIn(f"connected to {target}", log)


if __name__ == "__main__":
    unittest.main()
