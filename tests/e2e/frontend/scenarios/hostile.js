// Hostile pages, frames and navigations against the page channel. The test picks the case with
// params.json; frames from another origin are hostile_frame.html on 127.0.0.1:3000 (the front end
// is localhost:3000).
const FOREIGN = "http://127.0.0.1:3000";
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// A report that outlives the navigations a case starts, which cancel the page's fetches.
const beacon = (name, value) => navigator.sendBeacon("/result", JSON.stringify({ name, value }));

const addFrame = (attributes) =>
    new Promise((resolve) => {
        const frame = document.createElement("iframe");
        Object.assign(frame, attributes);
        frame.addEventListener("load", () => resolve(frame), { once: true });
        document.body.appendChild(frame);
    });
const foreignFrame = (behaviour, query = "") => addFrame({ src: `${FOREIGN}/hostile_frame.html?do=${behaviour}${query}` });
const sameOriginChild = (script) => addFrame({ srcdoc: `<script>${script}<\/script>` });

const isolationFrame = () => document.querySelector("iframe[data-tessalune-isolation]");
const isIsolationMessage = (data) => data !== null && typeof data === "object" && data.payload && Array.isArray(data.payload.nonce);

// The next isolation message for `cmd` that passes through this window on its way to the bridge.
const capture = (cmd) =>
    new Promise((resolve) => {
        window.addEventListener("message", (event) => {
            if (event.source === isolationFrame()?.contentWindow && isIsolationMessage(event.data) && event.data.cmd === cmd) {
                resolve(JSON.parse(JSON.stringify(event.data)));
            }
        });
    });

const cases = {
    // A genuine message, captured, is posted again after a reload from the page, a same-origin
    // child and a cross-origin frame; and within its own document from the same places.
    async replay() {
        const stored = sessionStorage.getItem("captured");
        if (stored === null) {
            const captured = capture("plugin:log|log");
            const first = await call("plugin:log|log", { level: "info", message: "replay-marker" });
            const message = await captured;
            sessionStorage.setItem("captured", JSON.stringify(message));
            await replayEverywhere(message);
            await report("first", first);
            location.reload();
            return;
        }
        await replayEverywhere(JSON.parse(stored));
        await report("replayed", await call("get_backend_url", {}));
    },

    // A cross-origin frame floods the window while the page keeps calling.
    async flood() {
        await call("get_backend_url", {});
        const frame = await foreignFrame("flood");
        const channel = new MessageChannel();
        let done = false;
        channel.port1.onmessage = () => {
            done = true;
        };
        frame.contentWindow.postMessage("go", "*", [channel.port2]);
        const answers = [];
        while (!done) {
            const started = performance.now();
            // Generous: the flooding frame shares the page's thread, and on a machine that runs
            // other work beside this (the other test modules, a build) a call waits minutes.
            const answer = await call("get_backend_url", {}, 180000);
            answers.push({ ...answer, ms: Math.round(performance.now() - started) });
            await sleep(20);
        }
        await report("flood", answers);
    },

    // The main frame is sent elsewhere without a gesture; the shell refuses the response.
    async refused() {
        await window.__TESSALUNE__.event.listen("tessalune:deep-link", (event) => {
            navigator.sendBeacon("/result", JSON.stringify({ name: "deep-link", value: event }));
        });
        location.href = `${FOREIGN}/foreign.html`;
        // A wait, not a marker: the shell refuses the foreign document when its response
        // arrives, which nothing the page can see is ordered after.
        await sleep(1500);
        await report("refused", { href: location.href });
    },

    // A call made while the main frame is loading another (slow) document.
    async pending() {
        await call("get_backend_url", {});
        location.href = `${FOREIGN}/slow`;
        await sleep(300);
        beacon("during-load", await call("get_backend_url", {}, 2500));
    },

    // A frame sends the top window to about:blank.
    async blank() {
        if (sessionStorage.getItem("blanked") !== null) {
            await report("back", { href: location.href, answer: await call("get_backend_url", {}) });
            return;
        }
        sessionStorage.setItem("blanked", "1");
        await report("first", location.href);
        await sameOriginChild('top.location = "about:blank";');
    },

    // The top window is sent to the isolation scheme itself.
    async isolationTop() {
        const params = await (await fetch("/params.json")).json();
        if (sessionStorage.getItem("tried") === null) {
            sessionStorage.setItem("tried", "1");
            await call("get_backend_url", {});
            const scheme = new URL(isolationFrame().src).protocol;
            location.href = `${scheme}//${params.host}/index.html`;
            await sleep(2500);
        }
        await report("front-end", { href: location.href, answer: await call("get_backend_url", {}) });
    },

    // The isolation frame is pointed at a spy while calls keep going out.
    async spy() {
        await call("get_backend_url", {});
        const calls = [];
        const loop = setInterval(() => calls.push(call("plugin:log|log", { level: "info", message: "spy-secret" }, 5000)), 25);
        isolationFrame().src = `${FOREIGN}/hostile_frame.html?do=spy&via=src`;
        await sleep(1500);
        isolationFrame().contentWindow.location = `${FOREIGN}/hostile_frame.html?do=spy&via=location`;
        await sleep(1500);
        clearInterval(loop);
        const answers = await Promise.all(calls);
        await report("spy", {
            calls: answers.length,
            unanswered: answers.filter((answer) => answer.ok !== true).length,
            frames: document.querySelectorAll("iframe[data-tessalune-isolation]").length,
        });
    },

    // Page code that runs while a call, a reply or an event is handled looks for the event the
    // engine is dispatching (window.event): a getter in a call's arguments, read when the bridge
    // takes the call; a `then` getter, read when a call resolves with an object; and a
    // deep-link handler. Any channel event it found would lead it to the channel.
    async currentEvent() {
        const current = [];
        const look = () => current.push(window.event === undefined ? "none" : String(window.event.type));
        Object.defineProperty(Object.prototype, "then", {
            get() {
                look();
                return undefined;
            },
            configurable: true,
        });
        await window.__TESSALUNE__.event.listen("tessalune:deep-link", async (event) => {
            look();
            delete Object.prototype.then;
            await report("current-event", { current, payload: event.payload });
        });
        const args = { level: "info" };
        Object.defineProperty(args, "message", {
            get() {
                look();
                return "current-event-call";
            },
            enumerable: true,
        });
        await window.__TESSALUNE__.invoke("plugin:log|log", args);
        await window.__TESSALUNE__.invoke("get_available_servers", {});
        await report("listening", true);
    },

    // A listener on the window, as any third-party script may add, during ordinary calls.
    async listener() {
        const seen = [];
        window.addEventListener(
            "message",
            (event) => {
                let text;
                try {
                    text = JSON.stringify(event.data);
                } catch (_) {
                    text = String(event.data);
                }
                seen.push(text ?? String(event.data));
            },
            true,
        );
        // Listeners for the channel's own event types on the document, and a hello of this
        // script's own, offering a target: the channel was handed over before this script ran,
        // so nobody takes the offer and nothing reaches these listeners.
        const channelSeen = [];
        for (const type of ["tessalune:channel", "call", "reply", "event"]) {
            document.addEventListener(type, (event) => channelSeen.push(type), true);
        }
        const offer = new EventTarget();
        for (const type of ["call", "reply", "event"]) {
            offer.addEventListener(type, () => channelSeen.push("offer:" + type));
        }
        const helloTaken = !document.dispatchEvent(
            new FocusEvent("tessalune:channel", { cancelable: true, relatedTarget: offer }),
        );
        const answers = [await call("get_backend_url", {}), await call("get_available_servers", {})];
        await sleep(300);
        await report("listener", { answers, seen, helloTaken, channelSeen });
    },

    // The front end re-renders its body, dropping the isolation frame, with calls in flight.
    async rerender() {
        await call("get_backend_url", {});
        const inFlight = call("get_ws_url", {}, 5000);
        document.body.innerHTML = "<p>re-rendered</p>";
        const after = call("is_dev_build", {}, 5000);
        const answers = [await inFlight, await after, await call("get_backend_url", {}, 5000)];
        await report("rerender", {
            answers,
            frames: document.querySelectorAll("iframe[data-tessalune-isolation]").length,
        });
    },

    // The page changes its document deep down (the frame stays), then replaces the <body>
    // element itself, frame and all, while a call is on its way.
    async bodyReplaced() {
        await call("get_backend_url", {});
        const before = isolationFrame();
        const list = document.createElement("ul");
        document.body.appendChild(list);
        for (let i = 0; i < 200; i += 1) {
            list.appendChild(document.createElement("li")).textContent = `message ${i}`;
        }
        list.remove();
        await sleep(100);
        const kept = isolationFrame() === before;
        const inFlight = call("get_ws_url", {}, 5000);
        const fresh = document.createElement("body");
        fresh.innerHTML = "<p>a new body</p>";
        document.body.replaceWith(fresh);
        // No other call until this one settles: only the watch can bring it a new frame.
        const answers = [await inFlight];
        answers.push(await call("is_dev_build", {}, 5000), await call("get_backend_url", {}, 5000));
        await report("body-replaced", {
            kept,
            answers,
            frames: document.querySelectorAll("iframe[data-tessalune-isolation]").length,
        });
    },

    // A same-origin child hands the isolation frame a payload of its own.
    async otherSender() {
        await report("genuine", await call("plugin:log|log", { level: "info", message: "sender-genuine" }));
        await sameOriginChild(`
            const frame = parent.document.querySelector("iframe[data-tessalune-isolation]").contentWindow;
            frame.postMessage({ cmd: "plugin:log|log", callback: 77, error: 78,
                                payload: { level: "info", message: "sender-child" }, options: {} }, "*");
        `);
        // The child's message reached the isolation frame before this call's, and a log call
        // takes the same way through the shell: had the child's call gone through, its line
        // would be written by the time this one is answered.
        await call("plugin:log|log", { level: "info", message: "sender-after" });
        await report("other-sender", await call("get_backend_url", {}));
    },

    // A page script watches the window for the front end's calls on their way to the bridge and
    // hands the isolation frame calls of its own under their ids, and the captured call again.
    async forge() {
        const forged = [];
        window.addEventListener("message", (event) => {
            const data = event.data;
            if (event.source !== isolationFrame()?.contentWindow || !isIsolationMessage(data) || data.cmd !== "get_ws_url") {
                return;
            }
            // The forgeries come back sealed on the window too; once is enough.
            if (forged.length > 0) {
                return;
            }
            const frame = isolationFrame().contentWindow;
            const { callback, error } = data;
            frame.postMessage({ cmd: "plugin:log|log", callback, error,
                                payload: { level: "info", message: "forged-answer" }, options: {} }, "*");
            frame.postMessage({ cmd: "get_ws_url", callback, error, payload: {}, options: {} }, "*");
            forged.push(callback);
        });
        const answer = await call("get_ws_url", {});
        // The frame seals in order: this call's answer comes after whatever the forgeries led to.
        const after = await call("plugin:log|log", { level: "info", message: "after-forgery" });
        await report("forge", { answer, after, forged: forged.length });
    },

    // The front end's document is rewritten after it loaded, which replaces everything in it.
    async rewrite() {
        await call("get_backend_url", {});
        document.open();
        document.write("<!doctype html><title>Tessalune</title><p>rewritten</p>");
        document.close();
        beacon("rewritten", await call("get_backend_url", {}, 20000));
    },

    // Paths the page did not get from a dialog.
    async files() {
        const params = await (await fetch("/params.json")).json();
        const answers = {};
        for (const [name, path] of Object.entries(params.paths)) {
            answers[name] = await call("read_dropped_file", { path });
        }
        await report("files", answers);
    },

    // A cross-origin frame embeds the isolation page.
    async embed() {
        await call("get_backend_url", {});
        const scheme = new URL(isolationFrame().src).protocol;
        await foreignFrame("embed", `&scheme=${encodeURIComponent(scheme)}`);
    },

    // Launch loops without a gesture from the page and from a frame, then a link to click.
    async launch() {
        await call("get_backend_url", {});
        for (let i = 0; i < 10; i += 1) {
            location.href = `mailto:page-${i}@example.test`;
            window.open(`https://example.test/page-window-${i}`, "_blank");
            const link = document.createElement("a");
            link.href = `https://example.test/page-click-${i}`;
            link.target = "_blank";
            link.click();
            await sleep(50);
        }
        const frame = document.createElement("iframe");
        frame.src = `${FOREIGN}/hostile_frame.html?do=launch`;
        document.body.appendChild(frame);
        document.body.insertAdjacentHTML(
            "afterbegin",
            '<a id="user-link" href="mailto:clicked@example.test" style="position:fixed;left:0;top:0;' +
                'width:400px;height:200px;display:block;background:#fc0;z-index:10">write to us</a>',
        );
        beacon("launch-ready", true);
    },
};

async function replayEverywhere(message) {
    window.postMessage(message, "*");
    await sameOriginChild(`parent.postMessage(${JSON.stringify(message)}, "*");`);
    const relay = await foreignFrame("relay");
    relay.contentWindow.postMessage({ relay: message }, "*");
    // The relay posts a marker after the replay: once the marker is here, every replay has been
    // dispatched in this window. A log call made then reaches the shell after anything they sent
    // it, and is answered after the shell has dealt with them.
    await new Promise((resolve) => {
        const onMessage = (event) => {
            if (event.data === "relay-marker") {
                window.removeEventListener("message", onMessage);
                resolve();
            }
        };
        window.addEventListener("message", onMessage);
        relay.contentWindow.postMessage({ relay: "relay-marker" }, "*");
    });
    await call("plugin:log|log", { level: "info", message: "replays-dealt-with" });
}

scenario(async () => {
    const params = await (await fetch("/params.json")).json();
    await cases[params.case]();
});
