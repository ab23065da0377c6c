"""The seed reaches the real Secret Service through the real channel and comes back intact."""

import unittest

from harness import AppTestCase, KeyringDaemon


class Keyring(KeyringDaemon, AppTestCase):
    scenario = "keyring"

    def test_store_get_delete_round_trip(self):
        self.start_app()
        result = self.result("keyring", timeout=60)
        envelope = result["envelope"]
        self.assertEqual(result["steps"], [
            {"ok": True, "value": True},
            {"ok": True, "value": None},
            {"ok": True, "value": None},
            {"ok": True, "value": envelope},
            {"ok": True, "value": None},
            {"ok": True, "value": None},
            {"ok": True, "value": None},
        ])
        out, err = self.output()
        self.assertNotIn("s3cr3t", out + err)


if __name__ == "__main__":
    unittest.main()
