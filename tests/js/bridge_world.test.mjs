// The bridge world script: the channel's hand-over, the isolation frame it owns, what it forwards to
// native code and how answers and events go back.
import assert from "node:assert/strict";
import { test } from "node:test";
import vm from "node:vm";

import { ISOLATION_SCHEME, MAIN_ORIGIN, READY_SIGNAL, makeBridge } from "./harness.mjs";

const ISOLATION_ORIGIN = ISOLATION_SCHEME + "://localhost";

const payload = (cmd, callback, error = callback + 1000) => ({ cmd, callback, error, payload: {}, options: {} });

const sealed = (cmd, callback, error = callback + 1000) => ({
    cmd,
    callback,
    error,
    options: {},
    payload: { nonce: Array(12).fill(1), payload: [4, 5], contentType: "application/json" },
});

const tick = () => new Promise((resolve) => setImmediate(resolve));

test("the channel is handed over at document start in either order, once, and only where a channel belongs", async () => {
    for (const pageFirst of [false, true]) {
        const bridge = makeBridge({ pageFirst, answer: () => "reply text" });
        assert.equal(bridge.call(payload("get_ws_url", 1)), true, "the bridge takes the page API's call");
        bridge.ready();
        bridge.message(sealed("get_ws_url", 1), bridge.frame.contentWindow);
        await tick();
        assert.deepEqual(bridge.received, [{ reply: "reply text" }]);
        // A call it cannot read (its arguments could not be cloned) is left to the page API.
        assert.equal(bridge.call(null), false);
        // Once handed over, the channel is never replaced.
        assert.equal(bridge.hello(), false);
    }

    const own = makeBridge({ protocol: ISOLATION_SCHEME + ":" });
    assert.equal(own.call, undefined);
    assert.equal(own.hello(), false);
    assert.equal(own.frame, null);
});

test("the frame waits for the page's load unless a call wants it sooner", () => {
    // No call: parsed is not enough, loaded is.
    const idle = makeBridge({ readyState: "loading" });
    idle.readyState = "interactive";
    idle.fire(idle.document, "DOMContentLoaded");
    assert.equal(idle.frame, null);
    idle.readyState = "complete";
    idle.fire(idle.window, "load");
    assert.equal(idle.frames.length, 1);

    // A call after parsing inserts it at once, and the load adds no second frame.
    const early = makeBridge({ readyState: "interactive" });
    assert.equal(early.frame, null);
    early.call(payload("get_ws_url", 1));
    assert.equal(early.frames.length, 1);
    early.fire(early.window, "load");
    assert.equal(early.frames.length, 1);
});

test("a call during parsing gets the frame at DOMContentLoaded; it is hidden and gets calls only once ready", () => {
    const bridge = makeBridge({ readyState: "loading" });
    assert.equal(bridge.frame, null);
    bridge.call(payload("get_ws_url", 1));
    assert.equal(bridge.frame, null);
    bridge.readyState = "interactive";
    bridge.fire(bridge.document, "DOMContentLoaded");
    const frame = bridge.frame;
    assert.deepEqual(Object.fromEntries(frame.attributes), {
        sandbox: "allow-scripts allow-same-origin",
        "data-tessalune-isolation": "",
        src: ISOLATION_ORIGIN + "/index.html",
    });
    assert.deepEqual(frame.style.properties.get("display"), { value: "none", priority: "important" });
    bridge.call(payload("pick_file", 2));
    const sent = frame.contentWindow.posted;

    // The signal counts only from the frame's window on the isolation origin.
    bridge.message(READY_SIGNAL, bridge.window);
    bridge.message(READY_SIGNAL, { postMessage() {} });
    bridge.message(READY_SIGNAL, frame.contentWindow, MAIN_ORIGIN);
    assert.deepEqual(sent, []);

    bridge.ready();
    bridge.call(payload("is_dev_build", 3));
    assert.deepEqual(
        sent.map(({ data, target }) => [data.cmd, target]),
        [
            ["get_ws_url", ISOLATION_ORIGIN],
            ["pick_file", ISOLATION_ORIGIN],
            ["is_dev_build", ISOLATION_ORIGIN],
        ],
    );
    assert.equal(bridge.frames.length, 1);
});

test("only well-formed messages of the current frame go to native code; answers return over the channel", async () => {
    const answer = '{"callback":1,"error":1001,"ok":true,"value":"ws://localhost:8080/ws"}';
    const bridge = makeBridge({ answer: (message) => (message.callback === 1 ? answer : null) });
    bridge.ready();
    const frameWindow = bridge.frame.contentWindow;
    const good = sealed("get_ws_url", 1);
    const refused = [
        [good, bridge.window], // the page posting to itself
        [good, { postMessage() {} }], // any other frame
        [good, frameWindow, MAIN_ORIGIN], // the frame's window, navigated elsewhere
        [good, frameWindow, "null"],
        [{ ...good, payload: { ...good.payload, nonce: Array(11).fill(1) } }, frameWindow],
        [{ ...good, payload: { ...good.payload, nonce: [...Array(11).fill(1), 256] } }, frameWindow],
        [{ ...good, payload: { ...good.payload, payload: "sealed" } }, frameWindow],
        [{ ...good, payload: { ...good.payload, extra: 1 } }, frameWindow],
        [{ ...good, payload: { nonce: good.payload.nonce, payload: [1] } }, frameWindow],
        [{ ...good, cmd: "x".repeat(257) }, frameWindow],
        [{ ...good, cmd: 7 }, frameWindow],
        [{ ...good, callback: "1" }, frameWindow],
        [{ ...good, error: 1.5 }, frameWindow],
        [payload("get_ws_url", 1), frameWindow], // not sealed
        ["garbage", frameWindow],
    ];
    for (const [data, source, origin] of refused) {
        bridge.message(data, source, origin);
    }
    await tick();
    assert.deepEqual(bridge.forwarded, []);

    bridge.call(payload("get_ws_url", 1));
    bridge.call(payload("pick_file", 2));
    bridge.message(good, frameWindow);
    bridge.message(sealed("pick_file", 2), frameWindow); // refused natively: nothing comes back
    await tick();
    assert.deepEqual(bridge.forwarded, [
        { url: MAIN_ORIGIN + "/chat", message: good },
        { url: MAIN_ORIGIN + "/chat", message: sealed("pick_file", 2) },
    ]);
    assert.deepEqual(bridge.received, [{ reply: answer }]);
});

test("arguments over the bound are rejected at once, without reaching native code", async () => {
    const bridge = makeBridge();
    bridge.ready();
    bridge.call(payload("plugin:fs|write_text_file", 5));
    const big = sealed("plugin:fs|write_text_file", 5);
    big.payload.payload = new Array(8 * 1024 * 1024 + 17).fill(0);
    bridge.message(big, bridge.frame.contentWindow);
    await tick();
    assert.deepEqual(bridge.forwarded, []);
    const [{ reply }] = bridge.received;
    assert.deepEqual(JSON.parse(reply), {
        callback: 5,
        error: 1005,
        ok: false,
        value: "The call's arguments exceed the page channel's limit of 8 MiB",
    });
});

test("the frame's removal is watched on its ancestors only, and a call finds one taken out unseen", () => {
    const bridge = makeBridge();
    bridge.ready();
    const first = bridge.frame;
    // The page's own changes further down the document: no record reaches the bridge's watch.
    const list = bridge.document.body.appendChild(bridge.document.createElement("ul"));
    list.appendChild(bridge.document.createElement("li"));
    bridge.mutated(list, "childList");
    assert.equal(bridge.frame, first);

    // Taken out with no record of it (the browser reports it to no watch the bridge has): the
    // next call puts a new frame in and waits for it, with the call the old frame had not sealed.
    bridge.call(payload("get_ws_url", 1));
    first.remove();
    bridge.call(payload("is_dev_build", 2));
    assert.equal(bridge.frames.length, 1);
    const second = bridge.frame;
    assert.notEqual(second, first);
    assert.deepEqual(second.contentWindow.posted, []);
    bridge.ready(second);
    assert.deepEqual(
        second.contentWindow.posted.map(({ data }) => data.cmd),
        ["get_ws_url", "is_dev_build"],
    );
});

test("a lost, moved, altered or navigated frame is replaced, and its unsealed calls are sent again", async () => {
    for (const lose of [
        (bridge, frame) => {
            frame.remove();
            bridge.mutated(bridge.document.body, "childList");
        },
        // The body taken out with the frame in it: a change of <html>'s own children.
        (bridge) => {
            bridge.document.body.remove();
            bridge.mutated(bridge.document.documentElement, "childList");
        },
        (bridge, frame) => {
            frame.setAttribute("src", "http://127.0.0.1:3001/evil.html");
            bridge.mutated(frame, "attributes");
        },
        // A second load: the frame was navigated, its window now someone else's.
        (bridge, frame) => bridge.fire(frame, "load"),
    ]) {
        const bridge = makeBridge({ answer: () => "{}" });
        bridge.ready();
        const first = bridge.frame;
        const oldWindow = first.contentWindow;
        bridge.call(payload("get_ws_url", 1));
        bridge.call(payload("pick_file", 2));
        bridge.message(sealed("get_ws_url", 1), oldWindow); // sealed: it is native code's now

        lose(bridge, first);
        assert.equal(bridge.frames.length, 1, lose.toString());
        const second = bridge.frame;
        assert.notEqual(second, first);
        assert.notEqual(second.contentWindow, oldWindow);
        // The old window's late messages are dropped.
        bridge.message(sealed("pick_file", 2), oldWindow);
        bridge.message(READY_SIGNAL, oldWindow);
        bridge.call(payload("is_dev_build", 3));
        assert.deepEqual(second.contentWindow.posted, []);

        bridge.ready(second);
        assert.deepEqual(
            second.contentWindow.posted.map(({ data }) => data.cmd),
            ["pick_file", "is_dev_build"],
        );
        await tick();
        assert.deepEqual(
            bridge.forwarded.map(({ message }) => message.cmd),
            ["get_ws_url"],
        );
    }
});

test("events go to the page over the channel, only while the document is on the front end's origin", () => {
    const bridge = makeBridge();
    const deliver = vm.runInContext("globalThis.__tessaluneDeliver", bridge.context);
    deliver(MAIN_ORIGIN, "tessalune:deep-link", "tessalune://open");
    deliver("http://127.0.0.1:3000", "tessalune:cleanup", null);
    assert.deepEqual(bridge.received, [{ event: "tessalune:deep-link", payload: "tessalune://open" }]);
    assert.throws(() => vm.runInContext('"use strict"; globalThis.__tessaluneDeliver = null;', bridge.context));
});

test("an answer with bytes in base64 goes over the channel as the text and a buffer of the bytes", async () => {
    const text = '{"callback":3,"error":1003,"ok":true,"value":null}';
    const bytes = Buffer.from([9, 8, 7, 0, 255]).toString("base64");
    const answers = { 3: { text, bytes }, 4: { text, bytes: "not base64!" }, 5: { text, bytes: [9, 8, 7] } };
    const bridge = makeBridge({ answer: (message) => answers[message.callback] ?? null });
    bridge.ready();
    for (const id of [3, 4, 5]) {
        bridge.call(payload("read_dropped_file", id));
    }
    bridge.message(sealed("read_dropped_file", 3), bridge.frame.contentWindow);
    bridge.message(sealed("read_dropped_file", 4), bridge.frame.contentWindow);
    bridge.message(sealed("read_dropped_file", 5), bridge.frame.contentWindow);
    await tick();
    assert.equal(bridge.received.length, 1);
    assert.equal(bridge.received[0].reply, text);
    assert.deepEqual([...new Uint8Array(bridge.received[0].bytes)], [9, 8, 7, 0, 255]);
});

test("only the answer to a call the bridge made goes on, once, for that command", async () => {
    const bridge = makeBridge({ answer: () => "{}" });
    bridge.ready();
    const frameWindow = bridge.frame.contentWindow;
    // What a page script can have the frame seal by posting to it: calls the bridge never made,
    // or a pending call's ids with another command or error id.
    bridge.call(payload("get_ws_url", 7));
    bridge.message(sealed("keyring_get_seed", 9), frameWindow);
    bridge.message(sealed("keyring_get_seed", 7), frameWindow);
    bridge.message(sealed("get_ws_url", 7, 99), frameWindow);
    await tick();
    assert.deepEqual(bridge.forwarded, []);
    bridge.message(sealed("get_ws_url", 7), frameWindow);
    // A second answer with the same ids, once the page has seen them on the window.
    bridge.message(sealed("get_ws_url", 7), frameWindow);
    await tick();
    assert.deepEqual(
        bridge.forwarded.map(({ message }) => [message.cmd, message.callback]),
        [["get_ws_url", 7]],
    );
});

test("a frame that is not ready within 5 s is replaced and gets the calls", () => {
    const bridge = makeBridge();
    bridge.call(payload("get_ws_url", 1));
    const first = bridge.frame;
    assert.deepEqual(
        bridge.timers.map(({ ms }) => ms),
        [5000],
    );
    // As after document.open(): the frame loads but its ready signal never arrives.
    bridge.fire(first, "load");
    bridge.runTimers();
    const second = bridge.frame;
    assert.notEqual(second, first);
    assert.equal(bridge.frames.length, 1);
    bridge.ready(second);
    assert.deepEqual(
        second.contentWindow.posted.map(({ data }) => data.cmd),
        ["get_ws_url"],
    );
    // A ready frame's timer replaces nothing.
    bridge.runTimers();
    assert.equal(bridge.frame, second);
});
