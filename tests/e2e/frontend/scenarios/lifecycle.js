// Single instance, deep links and start at login as the page sees them: every deep-link event
// is reported, and the page reports the deep-link service's current link once it is ready.
scenario(async () => {
    const api = window.__TESSALUNE__;
    await api.event.listen("tessalune:deep-link", (event) => {
        navigator.sendBeacon("/result", JSON.stringify({ name: "deep-link", value: event }));
    });
    await api.event.listen("tessalune:cleanup", (event) => {
        navigator.sendBeacon("/result", JSON.stringify({ name: "cleanup", value: event }));
    });
    await report("current", await settle(api.deepLink.getCurrent()));
    await report("ready", true);

    // The test asks for start-at-login operations by name through /next.
    await runSteps();
});
