// The isolation page's frame script: filtering, encryption and the ready signal.
import assert from "node:assert/strict";
import { test } from "node:test";

import { MAIN_ORIGIN, READY_SIGNAL, makeIsolationFrame, waitFor } from "./harness.mjs";

const { subtle } = globalThis.crypto;
const keyBytes = globalThis.crypto.getRandomValues(new Uint8Array(32));
const keyBase64 = Buffer.from(keyBytes).toString("base64");
const decryptKey = await subtle.importKey("raw", keyBytes, "AES-GCM", false, ["decrypt"]);

const payloadFor = (cmd, args, callback = 101, error = 202) => ({ cmd, callback, error, payload: args, options: {} });

// Decrypts an isolation message with the key and the documented additional data.
const open = async ({ cmd, callback, error, payload }) => {
    const plain = await subtle.decrypt(
        {
            name: "AES-GCM",
            iv: Uint8Array.from(payload.nonce),
            additionalData: new TextEncoder().encode(JSON.stringify([cmd, callback, error])),
            tagLength: 128,
        },
        decryptKey,
        Uint8Array.from(payload.payload),
    );
    return new Uint8Array(plain);
};

test("arguments are sealed with AES-GCM bound to the command and the call's identifiers", async () => {
    const frame = makeIsolationFrame({ keyBase64 });
    const bytes = Uint8Array.from([0, 1, 2, 250, 251, 252, 253, 254]);
    const cases = [
        { args: { path: "/tmp/ä.txt", n: [1, 2] }, contentType: "application/json", plain: JSON.stringify({ path: "/tmp/ä.txt", n: [1, 2] }) },
        { args: "text", contentType: "application/json", plain: '"text"' },
        { args: null, contentType: "application/json", plain: "null" },
        { args: bytes.buffer, contentType: "application/octet-stream", plain: bytes },
        // A view into the middle of a larger buffer: only its own bytes.
        { args: bytes.subarray(2, 5), contentType: "application/octet-stream", plain: bytes.subarray(2, 5) },
        { args: new DataView(bytes.buffer, 5, 3), contentType: "application/octet-stream", plain: bytes.subarray(5) },
    ];
    cases.forEach(({ args }, i) => frame.receive(payloadFor("plugin:fs|read_file", args, i, 1000 + i)));
    await waitFor(() => frame.posted.length === cases.length, "all isolation messages");

    const nonces = new Set();
    for (const [i, { contentType, plain }] of cases.entries()) {
        const { data, target } = frame.posted[i];
        assert.equal(target, MAIN_ORIGIN);
        // Posted in arrival order, with the identifiers in clear.
        assert.deepEqual(Object.keys(data).sort(), ["callback", "cmd", "error", "options", "payload"]);
        assert.equal(data.cmd, "plugin:fs|read_file");
        assert.equal(data.callback, i);
        assert.equal(data.error, 1000 + i);
        assert.deepEqual(data.options, {});
        assert.deepEqual(Object.keys(data.payload).sort(), ["contentType", "nonce", "payload"]);
        assert.equal(data.payload.contentType, contentType);
        assert.equal(data.payload.nonce.length, 12);
        nonces.add(data.payload.nonce.join());
        const expected = typeof plain === "string" ? new TextEncoder().encode(plain) : plain;
        assert.deepEqual([...(await open(data))], [...expected]);
    }
    assert.equal(nonces.size, cases.length, "each message has a fresh IV");

    // The same ciphertext moved onto another command or call does not authenticate.
    const sealed = frame.posted[0].data;
    await assert.rejects(open({ ...sealed, cmd: "plugin:fs|write_text_file" }));
    await assert.rejects(open({ ...sealed, callback: sealed.callback + 1 }));
    assert.deepEqual(frame.errors, []);
});

test("only isolation payloads from the parent on the main origin that the hook lets through are sent", async () => {
    const frame = makeIsolationFrame({ keyBase64 });
    frame.receive(payloadFor("pick_file", {}), "http://localhost:3001");
    frame.receive(payloadFor("pick_file", {}), "null");
    // Another window of the main origin, such as a same-origin child frame of the page.
    frame.receive(payloadFor("pick_file", {}), MAIN_ORIGIN, { postMessage() {} });
    frame.receive(payloadFor("pick_file", {}), MAIN_ORIGIN, null);
    frame.receive({ cmd: "pick_file", callback: 1 }); // no error id
    frame.receive("pick_file");
    frame.receive({ ...payloadFor("pick_file", {}), payload: { nonce: [1], payload: [2] } }); // already sealed
    frame.receive(payloadFor("plugin:dialog|confirm", {}));
    frame.receive(payloadFor("get_ws_url", {}, 7, 8));
    // Messages are handled in order, so once the last one is out the others had their turn.
    await waitFor(() => frame.posted.length > 0, "the allowed call");
    await new Promise((resolve) => setTimeout(resolve, 20));
    assert.equal(frame.posted.length, 1);
    assert.equal(frame.posted[0].data.cmd, "get_ws_url");
    assert.deepEqual(frame.warnings, [["[IPC Isolation] Blocked unauthorized command:", "plugin:dialog|confirm"]]);
});

test("payloads are sealed side by side, and their messages leave in arrival order", async () => {
    const frame = makeIsolationFrame({ keyBase64, withHook: false });
    const answers = [];
    frame.context.__SHELL_ISOLATION_HOOK__ = (payload) => new Promise((resolve) => answers.push({ payload, resolve }));
    for (let i = 0; i < 4; i += 1) {
        frame.receive(payloadFor("get_ws_url", { i }, i, 100 + i));
    }
    // Every payload reached the hook before any had been sealed.
    assert.equal(answers.length, 4);
    // The hook answers out of order and stops the second.
    answers[3].resolve(answers[3].payload);
    answers[1].resolve(null);
    answers[2].resolve(answers[2].payload);
    await new Promise((resolve) => setTimeout(resolve, 20));
    assert.deepEqual(frame.posted, [], "nothing leaves before the first payload");
    answers[0].resolve(answers[0].payload);
    await waitFor(() => frame.posted.length === 3, "the three messages");
    assert.deepEqual(
        frame.posted.map(({ data }) => data.callback),
        [0, 2, 3],
    );
});

test("an explicitly null hook lets every payload through", async () => {
    const frame = makeIsolationFrame({ keyBase64, withHook: false });
    frame.context.__SHELL_ISOLATION_HOOK__ = null;
    frame.receive(payloadFor("anything_at_all", { x: 1 }));
    await waitFor(() => frame.posted.length === 1, "the call");
    assert.equal(new TextDecoder().decode(await open(frame.posted[0].data)), '{"x":1}');
});

test("the key is read once and removed from the page", () => {
    const frame = makeIsolationFrame({ keyBase64 });
    assert.equal(frame.meta.has("data-key"), false);
    assert.equal(frame.meta.get("data-origin"), MAIN_ORIGIN);
});

test("ready is signalled once, polling every 50 ms from 50 ms after load until the hook is set", () => {
    const frame = makeIsolationFrame({ keyBase64, withHook: false });
    assert.equal(frame.timers.length, 0);
    frame.load();
    for (let i = 0; i < 3; i += 1) {
        assert.equal(frame.timers.length, 1);
        assert.equal(frame.timers[0].ms, 50);
        frame.runTimer();
        assert.deepEqual(frame.posted, []);
    }
    frame.context.__SHELL_ISOLATION_HOOK__ = () => null;
    frame.runTimer();
    assert.deepEqual(frame.posted, [{ data: READY_SIGNAL, target: MAIN_ORIGIN }]);
    assert.equal(frame.timers.length, 0);

    const ready = makeIsolationFrame({ keyBase64 });
    ready.load();
    ready.runTimer();
    assert.deepEqual(ready.posted, [{ data: READY_SIGNAL, target: MAIN_ORIGIN }]);
    assert.equal(ready.timers.length, 0);
});
