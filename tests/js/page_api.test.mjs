// The page API: the private channel, the queue before it, replies, helpers and events.
import assert from "node:assert/strict";
import { test } from "node:test";

import { makePage } from "./harness.mjs";

const settled = (promise) => {
    const state = { done: false };
    promise.then(
        (value) => Object.assign(state, { done: true, value }),
        (reason) => Object.assign(state, { done: true, reason }),
    );
    return state;
};

const tick = () => new Promise((resolve) => setImmediate(resolve));

const connected = () => {
    const page = makePage();
    return { page, bridge: page.handshake() };
};

test("the API is a frozen, non-writable, non-configurable global with no way to emit", () => {
    const page = makePage();
    const descriptor = Object.getOwnPropertyDescriptor(page.window, "__TESSALUNE__");
    assert.equal(descriptor.writable, false);
    assert.equal(descriptor.configurable, false);
    const api = page.api;
    for (const object of [api, api.event, api.dialog, api.fs, api.clipboard, api.log]) {
        assert.equal(Object.isFrozen(object), true);
    }
    assert.deepEqual(
        Object.keys(api).filter((key) => key.startsWith("_")),
        [],
    );
    // Running the script again (a second injection) leaves the first API in place.
    assert.throws(() => page.run('"use strict"; window.__TESSALUNE__ = {};'), { name: "TypeError" });
    assert.equal(page.api, api);
});

test("the channel is taken from the first hello only, in either order, and nothing replaces it", () => {
    // The page API first: it takes the first target offered and stops listening.
    const page = makePage();
    const bridge = page.handshake();
    assert.equal(bridge.taken, true);
    const impostor = page.handshake();
    assert.equal(impostor.taken, false);
    page.api.invoke("get_ws_url");
    assert.equal(bridge.received.length, 1);
    assert.deepEqual(impostor.received, []);

    // The bridge first: it takes the page API's own target, and the page API listens for none.
    const second = makePage({ bridgeFirst: true });
    const late = second.handshake();
    assert.equal(late.taken, false);
    second.api.invoke("get_ws_url");
    assert.equal(second.bridge.received.length, 1);
    assert.deepEqual(late.received, []);
});

test("calls wait for the channel, then leave over it in order", async () => {
    const page = makePage();
    const first = page.api.invoke("get_ws_url");
    page.api.invoke("pick_file", { multiple: true });
    const bridge = page.handshake();
    const sent = bridge.received;
    assert.deepEqual(
        sent.map((data) => [data.cmd, data.payload, data.options]),
        [
            ["get_ws_url", {}, {}],
            ["pick_file", { multiple: true }, {}],
        ],
    );
    for (const data of sent) {
        assert.deepEqual(Object.keys(data).sort(), ["callback", "cmd", "error", "options", "payload"]);
        assert.ok(Number.isInteger(data.callback) && data.callback >= 0 && data.callback < 2 ** 32);
        assert.ok(Number.isInteger(data.error) && data.error >= 0 && data.error < 2 ** 32);
    }
    assert.notEqual(sent[0].callback, sent[1].callback);

    page.api.invoke("is_dev_build");
    assert.equal(sent.length, 3);
    assert.equal(sent[2].cmd, "is_dev_build");

    bridge.reply(sent[0], true, "ws://localhost:8080/ws");
    assert.equal(await first, "ws://localhost:8080/ws");
});

test("replies settle their own call once, and only when they come over the channel", async () => {
    const { page, bridge } = connected();
    const ok = settled(page.api.invoke("get_available_servers"));
    const failing = settled(page.api.invoke("pick_file"));
    const [okCall, failingCall] = bridge.received;

    bridge.reply({ ...okCall, error: okCall.error + 1 }, true, "wrong error id");
    // The old way, on the window, reaches nothing now.
    page.message({ __tessaluneReply: JSON.stringify({ ...okCall, ok: true, value: "forged" }) }, page.window);
    page.message({ reply: JSON.stringify({ ...okCall, ok: true, value: "forged" }) }, page.window);
    page.run(`document.dispatchEvent(new CustomEvent("reply", { detail: ${JSON.stringify(JSON.stringify({ ...okCall, ok: true, value: "forged" }))} }));`);
    bridge.tell("reply", "not json");
    bridge.tell("reply", { callback: okCall.callback });
    bridge.tell("reply", { text: JSON.stringify({ ...okCall, ok: true, value: "no bytes" }) });
    await tick();
    assert.equal(ok.done, false);

    bridge.reply(okCall, true, [{ label: "a" }]);
    bridge.reply(okCall, true, "second answer");
    bridge.reply(failingCall, false, "Command pick_file not allowed");
    await tick();
    assert.deepEqual(structuredClone(ok.value), [{ label: "a" }]);
    assert.equal(failing.reason, "Command pick_file not allowed");
});

test("built-ins patched by the page later do not reach the channel", async () => {
    const page = makePage();
    page.run(`
        JSON.parse = () => ({ callback: 0, error: 0, ok: true, value: "patched" });
        Object.defineProperty(CustomEvent.prototype, "detail", { get() { return null; } });
        Object.defineProperty(FocusEvent.prototype, "relatedTarget", { get() { return null; } });
        EventTarget.prototype.dispatchEvent = () => { throw new Error("patched dispatch"); };
        EventTarget.prototype.addEventListener = () => { throw new Error("patched listen"); };
        for (const name of ["bubbles", "cancelable", "composed", "detail", "relatedTarget"]) {
            Object.defineProperty(Object.prototype, name, {
                get() { globalThis.__leaked = this; return undefined; },
                configurable: true,
            });
        }
        Object.defineProperty(Array.prototype, "0", { set() { throw new Error("array setter"); }, configurable: true });
        Object.defineProperty(Object.prototype, "1", { set() { throw new Error("object setter"); }, configurable: true });
        Promise.resolve = () => { throw new Error("Promise.resolve"); };
        Crypto.prototype.getRandomValues = (array) => array;
    `);
    const bridge = page.handshake();
    const call = page.api.invoke("get_ws_url", { secret: 1 });
    assert.equal(page.window.__leaked, undefined, "building the channel's events read nothing the page defined");
    bridge.reply(bridge.received[0], true, "intact");
    assert.equal(await call, "intact");
    const unlisten = await page.api.event.listen("e", () => {});
    assert.equal(typeof unlisten, "function");
});

test("a payload that cannot be cloned rejects its own call", async () => {
    const { page, bridge } = connected();
    await assert.rejects(page.api.invoke("plugin:log|log", { callback: () => {} }), { name: "DataCloneError" });
    const queued = makePage();
    const failing = settled(queued.api.invoke("plugin:log|log", { fn() {} }));
    queued.api.invoke("get_ws_url");
    const late = queued.handshake();
    await tick();
    assert.equal(failing.reason.name, "DataCloneError");
    assert.deepEqual(late.received.map((data) => data.cmd), ["get_ws_url"]);
    assert.deepEqual(bridge.received, []);
});

test("helpers call their plugin commands with the arguments as given", () => {
    const { page, bridge } = connected();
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
        [api.deepLink.getCurrent, "plugin:deep-link|get_current"],
        [api.windowState.restoreState, "plugin:window-state|restore_state"],
        [api.windowState.saveWindowState, "plugin:window-state|save_window_state"],
        [api.autostart.enable, "plugin:autostart|enable"],
        [api.autostart.disable, "plugin:autostart|disable"],
        [api.autostart.isEnabled, "plugin:autostart|is_enabled"],
        [api.log.log, "plugin:log|log"],
    ];
    helpers.forEach(([helper, cmd], i) => helper(i % 2 === 0 ? { i } : undefined));
    assert.deepEqual(
        bridge.received.map((data) => [data.cmd, data.payload]),
        helpers.map(([, cmd], i) => [cmd, i % 2 === 0 ? { i } : {}]),
    );
});

test("a shortcut's handler runs on its presses until it is unregistered; progress reaches its callback", async () => {
    const { page, bridge } = connected();
    const { globalShortcut, updater } = page.api;
    const pressed = [];
    const registering = globalShortcut.register("CommandOrControl+Shift+K", (shortcut) => pressed.push(shortcut));
    assert.deepEqual(bridge.received.at(-1).payload, { shortcut: "CommandOrControl+Shift+K" });
    bridge.reply(bridge.received.at(-1), true, null);
    assert.equal(await registering, null);
    bridge.emit("tessalune:global-shortcut", { shortcut: "CommandOrControl+Shift+K" });
    await tick();
    assert.equal(pressed.length, 1);

    const unregistering = globalShortcut.unregister("CommandOrControl+Shift+K");
    bridge.reply(bridge.received.at(-1), true, null);
    await unregistering;
    bridge.emit("tessalune:global-shortcut", { shortcut: "CommandOrControl+Shift+K" });
    await tick();
    assert.equal(pressed.length, 1);

    const progress = [];
    const installing = updater.downloadAndInstall((step) => progress.push(structuredClone(step)));
    assert.equal(bridge.received.at(-1).cmd, "plugin:updater|download_and_install");
    bridge.emit("tessalune:update-progress", { downloaded: 10, total: 20 });
    await tick();
    bridge.reply(bridge.received.at(-1), true, null);
    await installing;
    assert.deepEqual(progress, [{ downloaded: 10, total: 20 }]);
});

test("events reach every listener in order, even past a throwing one", async () => {
    const { page, bridge } = connected();
    const { event } = page.api;
    const emit = bridge.emit;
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
    await tick();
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
    await tick();
    assert.deepEqual(seen, [["last", { event: "sync", payload: null }]]);

    await assert.rejects(event.listen("sync", "not a function"), { name: "TypeError" });

    // Events posted on the window, as a page script could, reach no listener.
    seen.length = 0;
    page.message({ event: "sync", payload: "forged" }, page.window);
    assert.deepEqual(seen, []);
});

test("a notification button's events wait for the first listener of their name; others do not", async () => {
    const { page, bridge } = connected();
    const { event } = page.api;
    const seen = [];
    // Delivered as the document loads, before the front end's scripts listen.
    bridge.emit("tessalune:notification-reply", { chat: "c1", text: "on my way" });
    bridge.emit("tessalune:notification-reply", { chat: "c1", text: "5 min" });
    bridge.emit("tessalune:notification-mark-read", { chats: ["c1"] });
    bridge.emit("sync", { unread: 1 });
    await tick();
    await event.listen("tessalune:notification-reply", (e) => seen.push(structuredClone(e)));
    await event.listen("sync", (e) => seen.push(structuredClone(e)));
    await tick();
    assert.deepEqual(seen, [
        { event: "tessalune:notification-reply", payload: { chat: "c1", text: "on my way" } },
        { event: "tessalune:notification-reply", payload: { chat: "c1", text: "5 min" } },
    ]);
    // Heard once: a second listener gets only what comes later.
    seen.length = 0;
    await event.listen("tessalune:notification-reply", (e) => seen.push(["second", structuredClone(e)]));
    await event.once("tessalune:notification-mark-read", (e) => seen.push(structuredClone(e)));
    await tick();
    assert.deepEqual(seen, [{ event: "tessalune:notification-mark-read", payload: { chats: ["c1"] } }]);
});

test("a reply's bytes resolve the call as the array of numbers they are", async () => {
    const { page, bridge } = connected();
    const read = settled(page.api.invoke("read_dropped_file", { path: "/tmp/a" }));
    const other = settled(page.api.invoke("read_dropped_file", { path: "/tmp/b" }));
    const [readCall, otherCall] = bridge.received;
    const text = (call) => JSON.stringify({ callback: call.callback, error: call.error, ok: true, value: null });
    // Bytes that are not an ArrayBuffer settle nothing.
    bridge.tell("reply", { text: text(otherCall), bytes: [1, 2, 3] });
    await tick();
    assert.equal(other.done, false);

    bridge.tell("reply", { text: text(readCall), bytes: Uint8Array.from([0, 7, 128, 255]).buffer });
    bridge.tell("reply", { text: text(otherCall), bytes: new ArrayBuffer(0) });
    await tick();
    assert.deepEqual(structuredClone(read.value), [0, 7, 128, 255]);
    assert.deepEqual(structuredClone(other.value), []);
});

test("no page code runs while a reply or an event is dispatched on the channel", async () => {
    const { page, bridge } = connected();
    // Page code that runs inside a dispatch would find the channel's event as window.event:
    // a `then` getter (read when a call is resolved with an object), an event handler, a
    // shortcut handler and an update-progress callback all look.
    page.run(`
        globalThis.__current = [];
        globalThis.__look = () => globalThis.__current.push(window.event === undefined ? "none" : window.event.type);
        Object.defineProperty(Object.prototype, "then", {
            get() { globalThis.__look(); return undefined; },
            configurable: true,
        });
    `);
    const look = page.window.__look;
    await page.api.event.listen("sync", look);
    const registering = page.api.globalShortcut.register("Ctrl+K", look);
    bridge.reply(bridge.received.at(-1), true, null);
    await registering;
    const call = page.api.invoke("get_available_servers");
    const installing = page.api.updater.downloadAndInstall(look);
    const [servers, install] = bridge.received.slice(-2);
    bridge.reply(servers, true, [{ label: "a" }]);
    bridge.emit("sync", { unread: 1 });
    bridge.emit("tessalune:global-shortcut", { shortcut: "Ctrl+K" });
    bridge.emit("tessalune:update-progress", { downloaded: 1, total: 2 });
    bridge.reply(install, true, null);
    await call;
    await installing;
    const current = [...page.window.__current];
    assert.ok(current.length >= 4, "every kind of page code ran");
    assert.deepEqual(
        current.filter((type) => type !== "none"),
        [],
    );
});
