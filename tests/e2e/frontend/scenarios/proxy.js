// The shell's own requests for a test that sends traffic through a proxy: the test asks for the
// health check, the update check and the background service step by step, and every sync event
// is reported as it comes.
scenario(async () => {
    const api = window.__TESSALUNE__;
    await api.event.listen("tessalune:bg-sync", (event) => report("bg-sync", event.payload));
    await report("ready", true);
    await runSteps({ check: () => api.updater.check() });
});
