// The bridge: runs at document start in the private script world of the main window's top
// frame, the only world that has the native message handler. It forwards isolation messages
// posted to this window by the isolation frame and posts native answers back to the page API
// as {__tessaluneReply: text}. See docs/page-channel.md.
(() => {
    "use strict";

    const handler = window.webkit?.messageHandlers?.tessalune;
    if (handler === undefined || handler === null) {
        return;
    }

    const ISOLATION_KEYS = new Set(["nonce", "payload", "contentType"]);

    // An isolation message is an object whose `payload` is an object with at least one key,
    // every key being `nonce`, `payload` or `contentType`.
    const isIsolationMessage = (data) => {
        if (data === null || typeof data !== "object") {
            return false;
        }
        const inner = data.payload;
        if (inner === null || typeof inner !== "object") {
            return false;
        }
        const keys = Object.keys(inner);
        return keys.length > 0 && keys.every((key) => ISOLATION_KEYS.has(key));
    };

    window.addEventListener(
        "message",
        (event) => {
            // The page posting to itself is never the isolation frame.
            if (event.source === window) {
                return;
            }
            const data = event.data;
            if (!isIsolationMessage(data)) {
                return;
            }
            const origin = location.origin;
            handler.postMessage({ origin, message: data }).then(
                (reply) => {
                    if (reply === null || reply === undefined) {
                        return;
                    }
                    try {
                        window.postMessage({ __tessaluneReply: reply }, origin);
                    } catch (error) {
                        console.error("[Tessalune] cannot deliver a reply:", error);
                    }
                },
                (error) => console.error("[Tessalune] the native channel failed:", error),
            );
        },
        true,
    );
})();
