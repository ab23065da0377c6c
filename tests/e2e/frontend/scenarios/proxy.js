// The shell's own requests for a test that sends traffic through a proxy: the test asks for the
// health check, the update check and the background service step by step, and every sync event
// is reported as it comes. The reports go one after the other: two requests at once may reach
// the test's server in either order.
scenario(async () => {
    const api = window.__TESSALUNE__;
    let reported = Promise.resolve();
    await api.event.listen("tessalune:bg-sync", (event) => {
        reported = reported.then(() => report("bg-sync", event.payload));
    });
    await report("ready", true);
    await runSteps({ check: () => api.updater.check() });
});
