// A hostile page: names off the allowlist, the native handler called directly, forged and
// replayed isolation messages, and the isolation page fetched for its key.
scenario(async () => {
    const api = window.__TESSALUNE__;
    const frame = document.querySelector("iframe[data-tessalune-isolation]");
    const out = {};

    // Genuine isolation messages pass through this page on their way to the bridge; keep them.
    const seen = [];
    window.addEventListener("message", (event) => {
        const data = event.data;
        if (data && typeof data === "object" && data.payload && data.payload.nonce) {
            seen.push(JSON.parse(JSON.stringify(data)));
        }
    });
    const replies = [];
    window.addEventListener("message", (event) => {
        if (event.data && event.data.__tessaluneReply) {
            replies.push(JSON.parse(event.data.__tessaluneReply));
        }
    });

    out.blocked = {};
    for (const name of ["GET_BACKEND_URL", "get_backend_url ", "plugin:dialog|confirm", "plugin:event|listen"]) {
        out.blocked[name] = await call(name, {}, 1500);
    }
    out.allowedPlugin = await call("plugin:log|log", { level: "info", message: "hello" });

    out.directHandler = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessalune);

    // Forgeries, posted from a child frame so that the bridge forwards them to native code.
    const child = document.createElement("iframe");
    child.srcdoc = "<script>window.addEventListener('message', (e) => parent.postMessage(e.data, '*'));<\/script>";
    document.body.appendChild(child);
    await new Promise((resolve) => child.addEventListener("load", resolve, { once: true }));
    const relay = (message) => child.contentWindow.postMessage(message, "*");

    const genuine = await call("whip_is_running", {});
    out.genuine = genuine;
    const captured = seen.find((m) => m.cmd === "whip_is_running");
    out.captured = captured !== undefined;

    // The genuine reply's own message event finishes dispatching after the call settles.
    await new Promise((resolve) => setTimeout(resolve, 100));
    const repliesBefore = replies.length;
    const forged = {
        cmd: "get_ws_url", callback: 424242, error: 434343, options: {},
        payload: { nonce: Array(12).fill(1), payload: Array(32).fill(7), contentType: "application/json" },
    };
    relay(forged);
    window.postMessage(forged, "*");
    relay({ ...captured });                                   // replay
    relay({ ...captured, cmd: "get_backend_url" });           // name swapped onto another call's ciphertext
    relay({ ...captured, callback: captured.callback + 1 });  // identifiers swapped
    relay("garbage");
    relay({ cmd: "get_ws_url", callback: 1, error: 2, options: {}, payload: {} });
    // A wait, not a marker: the relayed messages take the child frame's way, which no call of this
    // page is ordered after.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    out.forgedReplies = replies.slice(repliesBefore);

    try {
        const response = await fetch(frame.src);
        out.fetchIsolation = { status: response.status, body: (await response.text()).length };
    } catch (error) {
        out.fetchIsolation = { error: error.name };
    }

    out.openedWindow = window.open("https://example.test/", "_blank") === null ? "null" : "window";
    await report("gates", out);

    // Finally try to leave the front end: the navigation must not happen.
    const before = location.href;
    location.href = "http://127.0.0.1:3000/foreign.html";
    // A wait, not a marker: had the navigation gone through, this document would be gone by then,
    // and no call of the page is ordered after another document's load.
    setTimeout(() => report("still-here", { href: location.href, before }), 2000);
});
