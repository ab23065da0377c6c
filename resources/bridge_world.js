// The bridge: runs at document start in the private script world of the main window's top
// frame, the only world that has the native message handler. Page scripts cannot reach this
// world, so everything here is out of their hands: the isolation frame and its window, the
// calls waiting for it, and the private channel to the page API. See docs/page-channel.md.
(() => {
    "use strict";

    const handler = window.webkit?.messageHandlers?.tessalune;
    if (handler === undefined || handler === null) {
        return;
    }

    const ISOLATION_SCHEME = "__TESSALUNE_ISOLATION_SCHEME__";
    const ISOLATION_ORIGIN = ISOLATION_SCHEME + "://localhost";
    const ISOLATION_URL = ISOLATION_ORIGIN + "/index.html";
    const READY_SIGNAL = "__SHELL_ISOLATION_READY__";
    // The bounds native code applies too: the sealed arguments (8 MiB and the tag) and the
    // command name.
    const MAX_SEALED = 8 * 1024 * 1024 + 16;
    const MAX_COMMAND = 256;
    const NONCE_SIZE = 12;
    // A frame that has not signalled ready this long after its insertion is replaced: after a
    // document.open() or document.write() it never will.
    const READY_WITHIN_MS = 5000;

    // The isolation page shown as a document of its own gets no channel.
    if (location.protocol === ISOLATION_SCHEME + ":") {
        return;
    }

    let frame = null;
    let frameWindow = null;
    let ready = false;
    // Calls not yet handed to the current frame, and calls the frame has but not yet sealed.
    let waiting = [];
    const inFrame = new Map(); // callback -> payload

    const isObject = (value) => value !== null && typeof value === "object";
    const isId = (value) => Number.isSafeInteger(value);
    // Bytes that native code sent as base64 text, as a fresh ArrayBuffer.
    const decodeBase64 =
        typeof Uint8Array.fromBase64 === "function"
            ? (text) => Uint8Array.fromBase64(text).buffer
            : (text) => {
                  const binary = atob(text);
                  const bytes = new Uint8Array(binary.length);
                  for (let i = 0; i < binary.length; i += 1) {
                      bytes[i] = binary.charCodeAt(i);
                  }
                  return bytes.buffer;
              };

    // The private channel to the page API: an event target outside the document that only this
    // script and the page API hold (see the hand-over at the end). Calls come as "call" events,
    // which this side takes by cancelling them; replies and events go back as "reply" and
    // "event". Dispatch is synchronous, and nothing travels on the window, where any listener
    // would see it.
    let channel = null;
    const tell = (type, detail) => {
        if (channel !== null) {
            channel.dispatchEvent(new CustomEvent(type, { detail }));
        }
    };

    const answer = (callback, error, ok, value) => tell("reply", JSON.stringify({ callback, error, ok, value }));

    const send = (payload) => {
        inFrame.set(payload.callback, payload);
        // Addressed to the isolation origin only: a frame that was navigated elsewhere receives
        // nothing.
        frameWindow.postMessage(payload, ISOLATION_ORIGIN);
    };

    const flush = () => {
        const queued = waiting;
        waiting = [];
        queued.forEach(send);
    };

    // A fresh frame replaces the current one, which was removed, moved, navigated or altered.
    // Calls the old frame had not sealed yet go to the new one; whatever the old frame still
    // posts comes from a window that is no longer the frame's and is dropped.
    const replaceFrame = () => {
        waiting = [...inFrame.values(), ...waiting];
        inFrame.clear();
        const old = frame;
        frame = null;
        if (old !== null && old.isConnected) {
            old.remove();
        }
        insertFrame();
    };

    const watchFrame = new MutationObserver(() => replaceFrame());
    // The frame leaves the document when it, or an element above it, is taken out: a change in
    // the child list of one of its ancestors. Those are watched, each without its subtree, so
    // the page's own changes further down (a chat client's every message) make no records. The
    // ancestors stay the same for the frame's life: moving the frame, or an element above it,
    // reloads the frame, which replaces it (below). Whatever else this watch misses is found by
    // the next call.
    const watchAncestors = new MutationObserver(() => {
        if (frame !== null && !frame.isConnected) {
            replaceFrame();
        }
    });
    const observeAncestors = () => {
        watchAncestors.disconnect();
        for (let node = frame.parentNode; node !== null; node = node.parentNode) {
            watchAncestors.observe(node, { childList: true });
        }
    };

    const insertFrame = () => {
        const element = document.createElement("iframe");
        setTimeout(() => {
            if (element === frame && !ready) {
                listen();
                replaceFrame();
            }
        }, READY_WITHIN_MS);
        // The frame keeps its own origin (the private scheme, which the shell registers as
        // secure) so that WebCrypto is available to it; it stays cross-origin to this page, so
        // neither side can reach into the other.
        element.setAttribute("sandbox", "allow-scripts allow-same-origin");
        element.setAttribute("data-tessalune-isolation", "");
        element.style.setProperty("display", "none", "important");
        element.src = ISOLATION_URL;
        let loads = 0;
        element.addEventListener("load", () => {
            loads += 1;
            // The isolation page loads once; a second load is a navigation away from it.
            if (element === frame && loads > 1) {
                replaceFrame();
            }
        });
        frame = element;
        ready = false;
        watchFrame.disconnect();
        (document.body ?? document.documentElement).appendChild(element);
        frameWindow = element.contentWindow;
        watchFrame.observe(element, { attributes: true });
        observeAncestors();
    };

    const sealedSize = (data) => {
        const inner = data.payload;
        if (!isObject(inner)) {
            return -1;
        }
        const keys = Object.keys(inner);
        if (keys.length !== 3 || !("nonce" in inner) || !("payload" in inner) || !("contentType" in inner)) {
            return -1;
        }
        const { nonce, payload, contentType } = inner;
        if (!Array.isArray(nonce) || nonce.length !== NONCE_SIZE || !Array.isArray(payload)) {
            return -1;
        }
        if (typeof contentType !== "string" || !nonce.every((byte) => Number.isInteger(byte) && byte >= 0 && byte < 256)) {
            return -1;
        }
        return payload.length;
    };

    // What the frame posts: the ready signal and isolation messages. Nothing from any other
    // window or origin is even read.
    const onMessage = (event) => {
        if (frameWindow === null || event.source !== frameWindow || event.origin !== ISOLATION_ORIGIN) {
            return;
        }
        const data = event.data;
        if (data === READY_SIGNAL) {
            ready = true;
            flush();
            return;
        }
        if (!isObject(data) || !isId(data.callback) || !isId(data.error)) {
            return;
        }
        const { callback, error } = data;
        const size = sealedSize(data);
        if (typeof data.cmd !== "string" || data.cmd.length > MAX_COMMAND || size < 0) {
            return;
        }
        // Only the answer to a call this bridge handed to the frame goes on, once: the frame
        // seals whatever its parent window posts, and page scripts can post to it too.
        const sent = inFrame.get(callback);
        if (sent === undefined || sent.error !== error || sent.cmd !== data.cmd) {
            return;
        }
        inFrame.delete(callback);
        if (size > MAX_SEALED) {
            answer(callback, error, false, "The call's arguments exceed the page channel's limit of 8 MiB");
            return;
        }
        handler.postMessage({ url: location.href, message: data }).then(
            (reply) => {
                if (typeof reply === "string") {
                    tell("reply", reply);
                } else if (isObject(reply) && typeof reply.text === "string" && typeof reply.bytes === "string") {
                    // A byte sequence comes beside the text in base64; the page API gets it
                    // as an ArrayBuffer.
                    let bytes;
                    try {
                        bytes = decodeBase64(reply.bytes);
                    } catch (failure) {
                        console.error("[Tessalune] the native channel sent bytes that are not base64:", failure);
                        return;
                    }
                    tell("reply", { text: reply.text, bytes });
                }
            },
            (failure) => console.error("[Tessalune] the native channel failed:", failure),
        );
    };
    const listen = () => {
        // Again after a document.open(), which takes every listener off the window.
        window.removeEventListener("message", onMessage, true);
        window.addEventListener("message", onMessage, true);
    };
    listen();

    // Calls from the page API. Reading the detail clones it into this world; a call whose
    // arguments cannot be cloned arrives as null and is left for the page API to reject.
    const onCall = (event) => {
        let payload;
        try {
            payload = event.detail;
        } catch (_) {
            return;
        }
        if (!isObject(payload) || !isId(payload.callback) || !isId(payload.error)) {
            return;
        }
        event.preventDefault();
        if (ready && !frame.isConnected) {
            replaceFrame();
        }
        if (ready) {
            send(payload);
        } else {
            waiting.push(payload);
            ensureFrame();
        }
    };

    // Events from native code, which evaluates this function in this world. Only a document on
    // the front end's origin passes them on.
    Object.defineProperty(globalThis, "__tessaluneDeliver", {
        value: (origin, event, payload) => {
            if (location.origin === origin) {
                tell("event", { event, payload });
            }
        },
    });

    // The frame is inserted once the document has loaded, so that its own load never holds up
    // the page's `load`. A call made earlier inserts it sooner: at once when the document is
    // parsed, otherwise at DOMContentLoaded, when there is a body to hold it.
    const ensureFrame = () => {
        if (frame === null && document.readyState !== "loading") {
            insertFrame();
        }
    };
    if (document.readyState === "complete") {
        insertFrame();
    } else {
        document.addEventListener(
            "DOMContentLoaded",
            () => {
                if (waiting.length > 0) {
                    ensureFrame();
                }
            },
            { once: true },
        );
        window.addEventListener("load", ensureFrame, { once: true });
    }

    // The hand-over of the channel, at document start, before any page script exists. Each of
    // the two scripts offers a target of its own in a cancelable "hello" on the document; the one
    // that runs second finds the first listening, which takes the target and cancels the event.
    // The first then stops listening, so nothing a page script dispatches later is taken.
    const HELLO = "tessalune:channel";
    // The page API's announcement of a clipboard read of this document's, passed to the shell
    // before the engine asks about the read (see page_api.js).
    const clipboardHandler = window.webkit.messageHandlers.tessaluneClipboard;
    const onClipboardRead = () => {
        clipboardHandler?.postMessage(null);
    };
    const attach = (target) => {
        channel = target;
        channel.addEventListener("call", onCall);
        channel.addEventListener("clipboard-read", onClipboardRead);
    };
    const offer = new EventTarget();
    if (!document.dispatchEvent(new FocusEvent(HELLO, { cancelable: true, relatedTarget: offer }))) {
        attach(offer);
    } else {
        const onHello = (event) => {
            const target = event.relatedTarget;
            if (channel !== null || target === null) {
                return;
            }
            event.preventDefault();
            event.stopImmediatePropagation();
            document.removeEventListener(HELLO, onHello, true);
            attach(target);
        };
        document.addEventListener(HELLO, onHello, true);
    }
})();
