// Puts three kinds of work in flight and reports once they are on their way: a file read of a
// pipe that stays empty, a keyring call to a Secret Service that never answers, and the
// background sync, whose first cycle waits on a slow backend. The test then ends the program.
scenario(async () => {
    const p = await (await fetch("/params.json")).json();
    const read = call("read_dropped_file", { path: p.fifo }, 1500);
    const seed = call("keyring_get_seed", { userId: "shutdown-user" }, 1500);
    const start = await call("bg_service_start", {
        backendUrl: "http://127.0.0.1:8080",
        sessionCookie: "e2e-session-value",
        userId: "u1",
        syncIntervalSecs: 1,
    });
    await report("in-flight", { start, read: await read, seed: await seed });
});
