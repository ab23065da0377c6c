// The isolation page's hook script: the allowlist, exact and in order.
import assert from "node:assert/strict";
import { test } from "node:test";
import vm from "node:vm";

import { isolationScripts } from "./harness.mjs";

const EXPECTED = [
    "get_backend_url", "get_ws_url", "check_backend_health", "get_available_servers", "is_dev_build",
    "read_dropped_file", "pick_file", "set_badge_count", "set_tray_unread", "set_minimize_to_tray",
    "keyring_store_seed", "keyring_get_seed", "keyring_delete_seed", "keyring_is_available", "se_is_available",
    "se_wrap_seed", "se_unwrap_seed", "se_get_attestation_chain", "se_get_security_level",
    "check_device_integrity", "set_secure_screen", "get_secure_screen", "whip_start", "whip_stop",
    "whip_is_running", "bg_service_start", "bg_service_stop", "bg_service_status", "bg_service_update_session",
    "plugin:dialog|open", "plugin:dialog|save", "plugin:dialog|message", "plugin:dialog|ask",
    "plugin:fs|read_file", "plugin:fs|read_text_file", "plugin:fs|write_text_file", "plugin:fs|exists",
    "plugin:fs|mkdir", "plugin:notification|notify", "plugin:notification|request_permission",
    "plugin:notification|is_permission_granted", "plugin:shell|open", "plugin:clipboard-manager|write_text",
    "plugin:clipboard-manager|read_text", "plugin:process|exit", "plugin:process|restart", "plugin:updater|check",
    "plugin:updater|download_and_install", "plugin:deep-link|get_current", "plugin:window-state|restore_state",
    "plugin:window-state|save_window_state", "plugin:global-shortcut|register",
    "plugin:global-shortcut|unregister", "plugin:global-shortcut|is_registered", "plugin:autostart|enable",
    "plugin:autostart|disable", "plugin:autostart|is_enabled", "plugin:log|log",
];

const loadHook = () => {
    const warnings = [];
    const context = vm.createContext({ console: { warn: (...args) => warnings.push(args) } });
    context.window = context;
    vm.runInContext(isolationScripts()[1], context);
    return { hook: context.__SHELL_ISOLATION_HOOK__, allowlist: [...vm.runInContext("ALLOWED_COMMANDS", context)], warnings };
};

test("the allowlist holds the 58 names in order and each passes unchanged", () => {
    const { hook, allowlist, warnings } = loadHook();
    assert.equal(EXPECTED.length, 58);
    assert.deepEqual(allowlist, EXPECTED);
    for (const cmd of EXPECTED) {
        const payload = { cmd, callback: 1, error: 2, payload: { a: 1 }, options: {} };
        assert.equal(hook(payload), payload, cmd);
    }
    assert.deepEqual(warnings, []);
});

test("anything else is blocked with the exact warning", () => {
    const { hook, warnings } = loadHook();
    const message = "[IPC Isolation] Blocked unauthorized command:";
    const cases = [
        [{ cmd: "Pick_file" }, "Pick_file"],
        [{ cmd: "GET_WS_URL" }, "GET_WS_URL"],
        [{ cmd: "pick_file " }, "pick_file "],
        [{ cmd: " pick_file" }, " pick_file"],
        [{ cmd: "plugin:dialog|confirm" }, "plugin:dialog|confirm"],
        [{ cmd: "plugin:event|listen" }, "plugin:event|listen"],
        [{ cmd: "plugin:dialog|" }, "plugin:dialog|"],
        [{ cmd: "plugin:" }, "plugin:"],
        [{ cmd: "get_backend_url\0" }, "get_backend_url\0"],
        [{ cmd: "" }, ""],
        [{ cmd: ["pick_file"] }, ["pick_file"]],
        [{ payload: {} }, undefined],
        [{}, undefined],
        [null, undefined],
        [undefined, undefined],
    ];
    for (const [payload, logged] of cases) {
        warnings.length = 0;
        assert.equal(hook(payload), null, JSON.stringify(payload));
        assert.equal(warnings.length, 1);
        assert.equal(warnings[0].length, 2);
        assert.equal(warnings[0][0], message);
        assert.deepEqual(warnings[0][1], logged);
    }
});
