// The channel benchmark's side of the benchmark hook, in the bridge's private script world of the
// main window's top frame. Only builds made with the benchmark option install it, and only when
// TESSALUNE_BENCH_HOOK=1 is set. The benchmark page asks by a "tessalune-bench" event on the
// document; the measurement runs here, next to the native handler that only this world reaches,
// and the answer comes back as a "tessalune-bench-done" event with the request's id.
(() => {
    "use strict";

    const hook = window.webkit?.messageHandlers?.["tessalune-bench"];
    if (hook === undefined || hook === null) {
        return;
    }

    // n echo round trips to native code, inFlight at a time: calls per second.
    const echo = async (n, inFlight) => {
        let next = 0;
        const lane = async () => {
            while (next < n) {
                next += 1;
                await hook.postMessage({ op: "echo", data: "http://localhost:8080" });
            }
        };
        const start = performance.now();
        await Promise.all(Array.from({ length: inFlight }, lane));
        return (n * 1000) / (performance.now() - start);
    };

    document.addEventListener("tessalune-bench", async (event) => {
        const request = event.detail;
        if (request === null || typeof request !== "object") {
            return;
        }
        let value = null;
        if (request.op === "echo") {
            value = await echo(request.n, request.inFlight);
        } else if (request.op === "emit") {
            value = await hook.postMessage({ op: "emit", name: request.name, count: request.count });
        }
        document.dispatchEvent(new CustomEvent("tessalune-bench-done", { detail: { id: request.id, value } }));
    });
})();
