// Signs in to the demo backend, leaves it five pre-keys, and runs one cycle of the background
// service against it; reports the events of that cycle.
scenario(async () => {
    const api = window.__TESSALUNE__;
    const base = "http://localhost:8080";
    const post = async (path, body, session) => {
        const headers = { "Content-Type": "application/json" };
        if (session) {
            headers.Authorization = "Bearer " + session;
        }
        const response = await fetch(base + path, { method: "POST", headers, body: JSON.stringify(body) });
        return response.json();
    };
    const user = await post("/api/session", { name: "Sync Test" });
    await post("/api/keys/replenish", { count: 5 }, user.session);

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
    // A long period: the first cycle runs at once, and no second one comes during the test.
    const start = await call("bg_service_start", {
        backendUrl: base,
        sessionCookie: user.session,
        userId: user.user_id,
        syncIntervalSecs: 3600,
    });
    await Promise.race([complete, new Promise((resolve) => setTimeout(resolve, 20000))]);
    const stop = await call("bg_service_stop", {});
    await report("demo-sync", { user, start, events: seen, stop });
});
