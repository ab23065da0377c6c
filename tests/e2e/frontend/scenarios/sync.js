// Starts the background service against the test backend, collects the events of its first
// cycle (which runs at once) and stops it again.
scenario(async () => {
    const api = window.__TESSALUNE__;
    const seen = [];
    let completed;
    const complete = new Promise((resolve) => { completed = resolve; });
    await api.event.listen("tessalune:unread-count", (event) => seen.push([event.event, event.payload]));
    await api.event.listen("tessalune:bg-sync", (event) => {
        seen.push([event.event, event.payload]);
        if (event.payload.event_type === "sync_complete") {
            completed();
        }
    });
    const before = await call("bg_service_status", {});
    const start = await call("bg_service_start", {
        backendUrl: "http://127.0.0.1:8080",
        sessionCookie: "e2e-session-value",
        userId: "u1",
        syncIntervalSecs: 10,
    });
    const running = await call("bg_service_status", {});
    await Promise.race([complete, new Promise((resolve) => setTimeout(resolve, 20000))]);
    const stop = await call("bg_service_stop", {});
    const stopped = await call("bg_service_status", {});
    await report("sync", { before, start, running, events: seen, stop, stopped });
});
