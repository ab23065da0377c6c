"""Every foundation command answers through the real gated channel as in the unit tests."""

import unittest

from harness import AppTestCase

WHIP_OFF = "WHIP feature not enabled. Build with --features whip"
NO_HARDWARE = "Hardware-backed key storage not available on this platform"


def invalid(key, command, detail):
    return f"invalid args `{key}` for command `{command}`: {detail}"


EXPECTED = [
    ("get_backend_url", True, "http://localhost:8080"),
    ("get_ws_url", True, "ws://localhost:8080/ws"),
    ("is_dev_build", True, True),
    ("get_available_servers", True, [{"id": "production", "label": "tessalune.app",
                                      "api_url": "https://tessalune.app", "ws_url": "wss://tessalune.app/ws"}]),
    ("se_is_available", True, False),
    ("se_wrap_seed", False, NO_HARDWARE),
    ("se_unwrap_seed", False, invalid("ephemeralPubB64", "se_unwrap_seed",
                                      "command se_unwrap_seed missing required key ephemeralPubB64")),
    ("se_get_attestation_chain", True, "[]"),
    ("se_get_security_level", True, -1),
    ("check_device_integrity", True, {"platform": "linux", "is_compromised": False, "root_indicators": 0,
                                      "bootloader_unlocked": False, "issues": []}),
    ("set_secure_screen", True, None),
    ("get_secure_screen", True, False),
    ("set_secure_screen", False, invalid("enabled", "set_secure_screen",
                                         'invalid type: string "yes", expected a boolean')),
    ("whip_start", False, WHIP_OFF),
    ("whip_start", False, WHIP_OFF),
    ("whip_start", False, invalid("port", "whip_start",
                                  "invalid value: integer `65536`, expected an unsigned 16-bit integer")),
    ("whip_start", False, invalid("port", "whip_start",
                                  "invalid value: integer `-1`, expected an unsigned 16-bit integer")),
    ("whip_start", False, invalid("port", "whip_start",
                                  "invalid type: floating point `2.5`, expected an unsigned 16-bit integer")),
    ("whip_start", False, invalid("port", "whip_start",
                                  'invalid type: string "80", expected an unsigned 16-bit integer')),
    ("whip_stop", True, None),
    ("whip_is_running", True, False),
    ("keyring_get_seed", False, invalid("userId", "keyring_get_seed",
                                        "command keyring_get_seed missing required key userId")),
    ("keyring_store_seed", False, invalid("envelopeJson", "keyring_store_seed",
                                          "command keyring_store_seed missing required key envelopeJson")),
    ("set_minimize_to_tray", False, invalid("enabled", "set_minimize_to_tray",
                                            "invalid type: integer `1`, expected a boolean")),
    ("set_minimize_to_tray", True, None),
    # Neither chosen in a dialog nor in the read scope.
    ("read_dropped_file", False, "Failed to read /nonexistent/tessalune-e2e: Operation not permitted (os error 1)"),
    ("read_dropped_file", False, "Failed to read /proc/self/comm: Operation not permitted (os error 1)"),
    ("read_dropped_file", False, invalid("path", "read_dropped_file",
                                         "command read_dropped_file missing required key path")),
    ("get_ws_url", True, "ws://localhost:8080/ws"),
]


class Foundation(AppTestCase):
    scenario = "foundation"

    def test_every_command_answers_through_the_channel(self):
        self.start_app()
        answers = self.result("answers")
        self.assertEqual(len(answers), len(EXPECTED))
        for (cmd, _args, answer), (expected_cmd, ok, value) in zip(answers, EXPECTED):
            with self.subTest(cmd=cmd, args=_args):
                self.assertEqual(cmd, expected_cmd)
                self.assertNotIn("pending", answer, f"{cmd} stayed pending")
                self.assertEqual(answer["ok"], ok, answer)
                self.assertEqual(answer["value"], value)


if __name__ == "__main__":
    unittest.main()
