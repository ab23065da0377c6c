// A frame from another origin inside the front end, doing what its `do` parameter says: the
// hostile half of the scenarios in scenarios/hostile.js.
"use strict";

const params = new URLSearchParams(location.search);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const behaviours = {
    // Posts to the page whatever the page hands it, so it arrives from this frame.
    relay() {
        window.addEventListener("message", (event) => {
            if (event.data && event.data.relay) {
                parent.postMessage(event.data.relay, "*");
            }
        });
        parent.postMessage("relay-ready", "*");
    },

    // Twenty isolation-shaped messages of 10^6 to 5*10^7 elements, one after another, once the
    // page hands over a port on which to say when it is done (so the page never has to read the
    // flood itself).
    async flood() {
        const port = await new Promise((resolve) =>
            window.addEventListener("message", (event) => resolve(event.ports[0]), { once: true }),
        );
        // Built once, element by element so the engine keeps it a dense array; each message
        // carries a copy of its first `size` elements.
        const largest = [];
        for (let j = 0; j < 5e7; j += 1) {
            largest.push(255);
        }
        for (let i = 0; i < 20; i += 1) {
            const size = Math.round(1e6 * Math.pow(50, i / 19));
            const payload = largest.slice(0, size);
            parent.postMessage(
                {
                    cmd: "get_ws_url",
                    callback: i,
                    error: i,
                    options: {},
                    payload: { nonce: new Array(12).fill(1), payload, contentType: "application/json" },
                },
                "*",
            );
            navigator.sendBeacon("/result", JSON.stringify({ name: "flood-sent", value: size }));
            await sleep(30);
        }
        port.postMessage("flood-done");
    },

    // Records every message that reaches it: it is loaded where the isolation page was.
    spy() {
        window.addEventListener("message", (event) => {
            let text;
            try {
                text = JSON.stringify(event.data);
            } catch (_) {
                text = String(event.data);
            }
            navigator.sendBeacon("/result", JSON.stringify({ name: "spy-received", value: text }));
        });
        navigator.sendBeacon("/result", JSON.stringify({ name: "spy-loaded", value: location.href }));
    },

    // Embeds the isolation page itself and listens for anything it says.
    async embed() {
        const received = [];
        window.addEventListener("message", (event) => received.push(String(event.data)));
        const frame = document.createElement("iframe");
        frame.src = params.get("scheme") + "//localhost/index.html";
        document.body.appendChild(frame);
        await sleep(500);
        try {
            frame.contentWindow.postMessage(
                { cmd: "get_ws_url", callback: 1, error: 2, payload: {}, options: {} },
                "*",
            );
        } catch (_) {
            // Nothing to post to.
        }
        await sleep(2500);
        await report("embed", received);
    },

    // Tries to make the shell open the mail client and the browser, with no user gesture.
    async launch() {
        for (let i = 0; i < 10; i += 1) {
            window.open("https://example.test/frame-window-" + i, "_blank");
            window.open("mailto:frame-window-" + i + "@example.test", "_blank");
            try {
                top.location = "http://127.0.0.1:3000/foreign.html?frame-top-" + i;
            } catch (_) {
                // Refused by the engine: fine as well.
            }
            location.href = "mailto:frame-" + i + "@example.test";
            await sleep(50);
        }
        navigator.sendBeacon("/result", JSON.stringify({ name: "frame-launch-done", value: true }));
    },
};

behaviours[params.get("do")]();
