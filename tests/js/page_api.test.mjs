// The page API: the frame, the queue before ready, replies, helpers and events.
import assert from "node:assert/strict";
import { test } from "node:test";

import { ISOLATION_SCHEME, READY_SIGNAL, makePage } from "./harness.mjs";

const reply = (page, { callback, error }, ok, value) =>
    page.message({ __tessaluneReply: JSON.stringify({ callback, error, ok, value }) }, page.window);

const settled = (promise) => {
    const state = { done: false };
    promise.then(
        (value) => Object.assign(state, { done: true, value }),
        (reason) => Object.assign(state, { done: true, reason }),
    );
    return state;
};

const tick = () => new Promise((resolve) => setImmediate(resolve));

const readyPage = () => {
    const page = makePage({ readyState: "complete" });
    page.message(READY_SIGNAL, page.frameWindow);
    return page;
};

test("the API is a frozen, non-writable, non-configurable global", () => {
    const page = makePage();
    const descriptor = Object.getOwnPropertyDescriptor(page.window, "__TESSALUNE__");
    assert.equal(descriptor.writable, false);
    assert.equal(descriptor.configurable, false);
    const api = page.api;
    for (const object of [api, api.event, api.dialog, api.fs, api.clipboard, api.log]) {
        assert.equal(Object.isFrozen(object), true);
    }
    // Running the script again (a second injection) leaves the first API in place.
    page.run("window.__TESSALUNE__.marker");
    assert.throws(() => page.run('"use strict"; window.__TESSALUNE__ = {};'), { name: "TypeError" });
    assert.equal(page.api, api);
});

test("the isolation frame is inserted at DOMContentLoaded, at once when loaded, never on the scheme itself", () => {
    const loading = makePage({ readyState: "loading" });
    assert.equal(loading.frame, null);
    loading.fire(loading.document, "DOMContentLoaded");
    const frame = loading.frame;
    assert.notEqual(frame, null);
    assert.deepEqual(Object.fromEntries(frame.attributes), {
        sandbox: "allow-scripts allow-same-origin",
        "data-tessalune-isolation": "",
        src: ISOLATION_SCHEME + "://localhost/index.html",
    });
    assert.deepEqual(frame.style.properties.get("display"), { value: "none", priority: "important" });
    loading.fire(loading.document, "DOMContentLoaded");
    assert.equal(loading.document.body.children.length, 1);

    for (const readyState of ["interactive", "complete"]) {
        assert.notEqual(makePage({ readyState }).frame, null, readyState);
    }
    const own = makePage({ readyState: "complete", protocol: ISOLATION_SCHEME + ":" });
    assert.equal(own.frame, null);
});

test("calls wait for the ready signal from the frame, then leave in order", async () => {
    const page = makePage({ readyState: "complete" });
    const first = page.api.invoke("get_ws_url");
    page.api.invoke("pick_file", { multiple: true });
    const sent = page.frameWindow.posted;
    assert.deepEqual(sent, []);

    // The signal counts only from the frame itself.
    page.message(READY_SIGNAL, page.window);
    page.message(READY_SIGNAL, {});
    assert.deepEqual(sent, []);

    page.message(READY_SIGNAL, page.frameWindow);
    assert.deepEqual(
        sent.map(({ data, target }) => [data.cmd, data.payload, data.options, target]),
        [
            ["get_ws_url", {}, {}, "*"],
            ["pick_file", { multiple: true }, {}, "*"],
        ],
    );
    for (const { data } of sent) {
        assert.deepEqual(Object.keys(data).sort(), ["callback", "cmd", "error", "options", "payload"]);
        assert.ok(Number.isInteger(data.callback) && data.callback >= 0 && data.callback < 2 ** 32);
        assert.ok(Number.isInteger(data.error) && data.error >= 0 && data.error < 2 ** 32);
    }
    assert.notEqual(sent[0].data.callback, sent[1].data.callback);

    page.api.invoke("is_dev_build");
    assert.equal(sent.length, 3);
    assert.equal(sent[2].data.cmd, "is_dev_build");

    reply(page, sent[0].data, true, "ws://localhost:8080/ws");
    assert.equal(await first, "ws://localhost:8080/ws");
});

test("replies settle their own call once, and only when the window posted them", async () => {
    const page = readyPage();
    const sent = page.frameWindow.posted;
    const ok = settled(page.api.invoke("get_available_servers"));
    const failing = settled(page.api.invoke("pick_file"));
    const [okCall, failingCall] = sent.map(({ data }) => data);

    reply(page, { ...okCall, error: okCall.error + 1 }, true, "wrong error id");
    page.message({ __tessaluneReply: JSON.stringify({ ...okCall, ok: true, value: "forged" }) }, page.frameWindow);
    page.message({ __tessaluneReply: "not json" }, page.window);
    page.message({ __tessaluneReply: { callback: okCall.callback } }, page.window);
    await tick();
    assert.equal(ok.done, false);

    reply(page, okCall, true, [{ label: "a" }]);
    reply(page, okCall, true, "second answer");
    reply(page, failingCall, false, "Command pick_file not allowed");
    await tick();
    assert.deepEqual(structuredClone(ok.value), [{ label: "a" }]);
    assert.equal(failing.reason, "Command pick_file not allowed");
});

test("built-ins patched by the page later do not reach the channel", async () => {
    const page = readyPage();
    page.run(`
        JSON.parse = () => ({ callback: 0, error: 0, ok: true, value: "patched" });
        Object.defineProperty(MessageEvent.prototype, "data", { get() { return null; } });
        Object.defineProperty(Array.prototype, "0", { set() { throw new Error("array setter"); }, configurable: true });
        Object.defineProperty(Object.prototype, "1", { set() { throw new Error("object setter"); }, configurable: true });
        Promise.resolve = () => { throw new Error("Promise.resolve"); };
        Crypto.prototype.getRandomValues = (array) => array;
    `);
    const call = page.api.invoke("get_ws_url");
    const [{ data }] = page.frameWindow.posted;
    reply(page, data, true, "intact");
    assert.equal(await call, "intact");
    const unlisten = await page.api.event.listen("e", () => {});
    assert.equal(typeof unlisten, "function");
});

test("a payload that cannot be cloned rejects its own call", async () => {
    const page = readyPage();
    await assert.rejects(page.api.invoke("plugin:log|log", { callback: () => {} }), { name: "DataCloneError" });
    const queued = makePage({ readyState: "complete" });
    const failing = settled(queued.api.invoke("plugin:log|log", { fn() {} }));
    queued.api.invoke("get_ws_url");
    queued.message(READY_SIGNAL, queued.frameWindow);
    await tick();
    assert.equal(failing.reason.name, "DataCloneError");
    assert.deepEqual(queued.frameWindow.posted.map(({ data }) => data.cmd), ["get_ws_url"]);
});

test("helpers call their plugin commands with the arguments as given", () => {
    const page = readyPage();
    const api = page.api;
    const helpers = [
        [api.dialog.open, "plugin:dialog|open"],
        [api.dialog.save, "plugin:dialog|save"],
        [api.dialog.message, "plugin:dialog|message"],
        [api.dialog.ask, "plugin:dialog|ask"],
        [api.fs.readFile, "plugin:fs|read_file"],
        [api.fs.readTextFile, "plugin:fs|read_text_file"],
        [api.fs.writeTextFile, "plugin:fs|write_text_file"],
        [api.fs.exists, "plugin:fs|exists"],
        [api.fs.mkdir, "plugin:fs|mkdir"],
        [api.notification.notify, "plugin:notification|notify"],
        [api.notification.requestPermission, "plugin:notification|request_permission"],
        [api.notification.isPermissionGranted, "plugin:notification|is_permission_granted"],
        [api.shell.open, "plugin:shell|open"],
        [api.clipboard.writeText, "plugin:clipboard-manager|write_text"],
        [api.clipboard.readText, "plugin:clipboard-manager|read_text"],
        [api.process.exit, "plugin:process|exit"],
        [api.process.restart, "plugin:process|restart"],
        [api.updater.check, "plugin:updater|check"],
        [api.updater.downloadAndInstall, "plugin:updater|download_and_install"],
        [api.deepLink.getCurrent, "plugin:deep-link|get_current"],
        [api.windowState.restoreState, "plugin:window-state|restore_state"],
        [api.windowState.saveWindowState, "plugin:window-state|save_window_state"],
        [api.globalShortcut.register, "plugin:global-shortcut|register"],
        [api.globalShortcut.unregister, "plugin:global-shortcut|unregister"],
        [api.globalShortcut.isRegistered, "plugin:global-shortcut|is_registered"],
        [api.autostart.enable, "plugin:autostart|enable"],
        [api.autostart.disable, "plugin:autostart|disable"],
        [api.autostart.isEnabled, "plugin:autostart|is_enabled"],
        [api.log.log, "plugin:log|log"],
    ];
    helpers.forEach(([helper, cmd], i) => helper(i % 2 === 0 ? { i } : undefined));
    assert.deepEqual(
        page.frameWindow.posted.map(({ data }) => [data.cmd, data.payload]),
        helpers.map(([, cmd], i) => [cmd, i % 2 === 0 ? { i } : {}]),
    );
});

test("events reach every listener in order, even past a throwing one", async () => {
    const page = makePage();
    const { event, __emit: emit } = page.api;
    const seen = [];
    const failure = new Error("handler failed");
    // Events are built in the page's realm; clones compare by value here.
    const unlistenFirst = await event.listen("sync", (e) => seen.push(["first", structuredClone(e)]));
    await event.listen("sync", () => {
        throw failure;
    });
    await event.once("sync", (e) => seen.push(["once", structuredClone(e)]));
    await event.listen("sync", (e) => seen.push(["last", structuredClone(e)]));
    await event.listen("other", (e) => seen.push(["other", structuredClone(e)]));

    emit("sync", { unread: 3 });
    assert.deepEqual(seen, [
        ["first", { event: "sync", payload: { unread: 3 } }],
        ["once", { event: "sync", payload: { unread: 3 } }],
        ["last", { event: "sync", payload: { unread: 3 } }],
    ]);
    assert.deepEqual(page.errors, [failure]);

    seen.length = 0;
    unlistenFirst();
    emit("sync", null);
    emit("nobody-listens", 1);
    assert.deepEqual(seen, [["last", { event: "sync", payload: null }]]);

    await assert.rejects(event.listen("sync", "not a function"), { name: "TypeError" });
});
