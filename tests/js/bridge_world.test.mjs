// The bridge world script: what it forwards to native code and how answers go back.
import assert from "node:assert/strict";
import { test } from "node:test";
import vm from "node:vm";

import { MAIN_ORIGIN, readResource } from "./harness.mjs";

const makeBridge = (answer) => {
    const bridge = { forwarded: [], posted: [], listeners: [] };
    const context = vm.createContext({
        location: { origin: MAIN_ORIGIN },
        console,
        webkit: {
            messageHandlers: {
                tessalune: {
                    postMessage: (body) => {
                        bridge.forwarded.push(structuredClone(body));
                        return Promise.resolve(answer);
                    },
                },
            },
        },
        addEventListener: (type, listener) => bridge.listeners.push({ type, listener }),
        postMessage: (data, target) => bridge.posted.push({ data: structuredClone(data), target }),
    });
    context.window = context;
    bridge.window = vm.runInContext("window", context);
    vm.runInContext(readResource("bridge_world.js"), context);
    bridge.receive = (data, source = {}) =>
        bridge.listeners
            .filter(({ type }) => type === "message")
            .forEach(({ listener }) => listener({ data: structuredClone(data), source }));
    return bridge;
};

const sealed = {
    cmd: "get_ws_url",
    callback: 1,
    error: 2,
    options: {},
    payload: { nonce: [1, 2, 3], payload: [4, 5], contentType: "application/json" },
};

const tick = () => new Promise((resolve) => setImmediate(resolve));

test("isolation messages go to native code with the origin, and the answer back to the page", async () => {
    const answer = '{"callback":1,"error":2,"ok":true,"value":"ws://localhost:8080/ws"}';
    const bridge = makeBridge(answer);
    bridge.receive(sealed);
    bridge.receive({ payload: { nonce: [1] } });
    await tick();
    assert.deepEqual(bridge.forwarded, [
        { origin: MAIN_ORIGIN, message: sealed },
        { origin: MAIN_ORIGIN, message: { payload: { nonce: [1] } } },
    ]);
    assert.deepEqual(bridge.posted[0], { data: { __tessaluneReply: answer }, target: MAIN_ORIGIN });
});

test("nothing else is forwarded, and a refusal posts nothing", async () => {
    const bridge = makeBridge(null);
    bridge.receive(sealed, bridge.window); // the page posting to itself
    for (const data of [
        null,
        "__SHELL_ISOLATION_READY__",
        { __tessaluneReply: "{}" },
        { cmd: "get_ws_url", callback: 1, error: 2, payload: {}, options: {} }, // a payload not yet sealed
        { cmd: "get_ws_url", callback: 1, error: 2, payload: { a: 1 }, options: {} },
        { ...sealed, payload: { ...sealed.payload, extra: 1 } },
        { ...sealed, payload: null },
        { ...sealed, payload: "sealed" },
    ]) {
        bridge.receive(data);
    }
    await tick();
    assert.deepEqual(bridge.forwarded, []);

    bridge.receive(sealed);
    await tick();
    assert.equal(bridge.forwarded.length, 1);
    assert.deepEqual(bridge.posted, []);
});
